/*
 * Turns a DPI into a scale, and layout units or font points into whole pixels.
 */
#include "platform/gtk/layout.h"

namespace ov {

double scaleForDpi(double dpi) {
  if (dpi <= 0) dpi = 96;
  return dpi / 96.0;
}

int scaled(int v, double scale) {
  return static_cast<int>(v * scale + 0.5);
}

int fontPixels(int points, double scale) {
  // 10 points at scale 1.5 give 20 pixels.
  return static_cast<int>(points * 96.0 * scale / 72.0 + 0.5);
}

}  // namespace ov
