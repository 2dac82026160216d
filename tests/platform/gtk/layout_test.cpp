// Layout arithmetic, the control table and the text rules of the window; no display needed.

#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/layout.h"
#include "platform/ui.h"

namespace ov {
namespace {

// Expected sizes at one resolution, kept as literal numbers so the scaling is compared with
// results, not with its own formula. The number in a field name is the unscaled length or the
// point size that goes in.
struct DpiCase {
  double dpi;
  int clientWidth, clientHeight;
  int height30;
  int font22, font15, font11, font10;
};

// GoogleTest finds this overload through the namespace of its argument and names the failing row
// with it; without it the struct would be printed as raw bytes.
void PrintTo(const DpiCase& c, std::ostream* os) {
  *os << c.dpi << " dpi";
}

class DpiTable : public ::testing::TestWithParam<DpiCase> {};

TEST_P(DpiTable, ClientSizeAndFontHeights) {
  const DpiCase& c = GetParam();
  double scale = scaleForDpi(c.dpi);
  EXPECT_EQ(scaled(kClientWidth, scale), c.clientWidth);
  // The height shows the rounding: 566 * 1.25 is 707.5 at 120 dpi and must give 708.
  EXPECT_EQ(scaled(kClientHeight, scale), c.clientHeight);
  EXPECT_EQ(scaled(30, scale), c.height30);
  // The expected heights follow points * dpi / 72, rounded to nearest: 22 points is 29.33 at 96
  // dpi and gives 29, but 36.67 at 120 dpi and gives 37.
  EXPECT_EQ(fontPixels(22, scale), c.font22);
  EXPECT_EQ(fontPixels(15, scale), c.font15);
  EXPECT_EQ(fontPixels(11, scale), c.font11);
  EXPECT_EQ(fontPixels(10, scale), c.font10);
}

INSTANTIATE_TEST_SUITE_P(Layout, DpiTable,
                         ::testing::Values(DpiCase{96, 520, 566, 30, 29, 20, 15, 13},
                                           DpiCase{120, 650, 708, 38, 37, 25, 18, 17},
                                           DpiCase{144, 780, 849, 45, 44, 30, 22, 20},
                                           DpiCase{192, 1040, 1132, 60, 59, 40, 29, 27},
                                           // No resolution reported counts as 96.
                                           DpiCase{0, 520, 566, 30, 29, 20, 15, 13}));

TEST(Layout, ScaledRoundsHalfUp) {
  EXPECT_EQ(scaled(2, 1.25), 3);    // 2.5
  EXPECT_EQ(scaled(22, 1.25), 28);  // 27.5
  EXPECT_EQ(scaled(1, 1.4), 1);     // 1.4
  EXPECT_EQ(scaled(0, 2.0), 0);
}

TEST(ControlTable, OrderMatchesControlsAndFitsTheClientArea) {
  for (size_t i = 0; i < kControls.size(); ++i) {
    const ControlSpec& ctl = kControls[i];
    // Entry i must describe the control whose enum value is i, so a control added to the enum and
    // the table has to take the same place in both.
    EXPECT_EQ(static_cast<size_t>(ctl.control), i) << ctl.name;
    EXPECT_LE(ctl.x + ctl.width, kClientWidth) << ctl.name;
    EXPECT_LE(ctl.y + ctl.height, kClientHeight) << ctl.name;
  }
}

TEST(ControlTable, InitialStates) {
  // Disabled at start: Disconnect, Uninstall, Allow, Decline, End session.
  for (const ControlSpec& ctl : kControls) {
    // A new control that starts disabled must be added to this list, as every control outside it
    // is expected to start enabled.
    bool disabled = ctl.control == Control::kBtnHostEnd || ctl.control == Control::kBtnUninstall ||
                    ctl.control == Control::kBtnAllow || ctl.control == Control::kBtnDecline ||
                    ctl.control == Control::kBtnEnd;
    EXPECT_EQ(ctl.enabled, !disabled) << ctl.name;
    // Keyboard focus depends on the kind alone, so a disabled button still has its tab stop.
    bool focusable = ctl.kind == ControlKind::kButton || ctl.kind == ControlKind::kCheckBox ||
                     ctl.kind == ControlKind::kEdit;
    EXPECT_EQ(ctl.tabStop, focusable) << ctl.name;
  }
  EXPECT_EQ(controlSpec(Control::kCode).text, "\xE2\x80\x94");
  EXPECT_EQ(controlSpec(Control::kCode).points, 22);
  EXPECT_TRUE(controlSpec(Control::kCode).bold);
  EXPECT_EQ(controlSpec(Control::kTitle).points, 15);
  EXPECT_EQ(controlSpec(Control::kHeading).points, 11);
  EXPECT_TRUE(controlSpec(Control::kHeading).bold);
  EXPECT_EQ(controlSpec(Control::kStatus).points, 10);
  EXPECT_FALSE(controlSpec(Control::kStatus).bold);
}

// The texts are std::string because some rows hold a NUL, which a plain C string would end at.
struct WstrCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const WstrCase& c, std::ostream* os) {
  *os << c.name;
}

class Wstr : public ::testing::TestWithParam<WstrCase> {};

TEST_P(Wstr, Converts) {
  EXPECT_EQ(wstr(GetParam().in), GetParam().out);
}

const std::string kReplacement = "\xEF\xBF\xBD";

// A NUL anywhere turns the whole text into "?", even beside an invalid byte that would otherwise
// be replaced. Those rows pass an explicit length so the NUL is counted. The last argument names
// each test after its row, so row names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Text, Wstr,
    ::testing::Values(
        WstrCase{"ascii", "Session ended.", "Session ended."}, WstrCase{"empty", "", ""},
        WstrCase{"multibyte", "connecting\xE2\x80\xA6 \xC3\xA9", "connecting\xE2\x80\xA6 \xC3\xA9"},
        WstrCase{"crlf", "a\r\nb", "a\r\nb"},
        WstrCase{"stray_byte",
                 "a\xFF"
                 "b",
                 "a" + kReplacement + "b"},
        // A cut three-byte character: each remaining byte becomes one replacement.
        WstrCase{"cut_character", "x\xE2\x80", "x" + kReplacement + kReplacement},
        WstrCase{"overlong", "\xC0\xAF", kReplacement + kReplacement},
        WstrCase{"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        WstrCase{"nul_inside", std::string("ab\0cd", 5), "?"},
        WstrCase{"nul_alone", std::string("\0", 1), "?"},
        WstrCase{"nul_and_invalid", std::string("\xFF\0", 2), "?"}),
    [](const ::testing::TestParamInfo<WstrCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ov
