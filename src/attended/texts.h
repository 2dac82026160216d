#pragma once
// What the attended part of the window says, and the countdown arithmetic behind it.

#include <string>
#include <string_view>

#include "attended/records.h"
#include "base/sync.h"

namespace ov::attended {

inline constexpr std::string_view kGettingCode = "Getting a temporary code…";
inline constexpr std::string_view kCannotReach =
    "Could not reach the support server. Check your internet connection and try again.\r\n(";
inline constexpr std::string_view kHubLost =
    "Connection to the support server was lost. Get a new code and approve again.";
inline constexpr std::string_view kCannotStart = "Could not start Velloq. ";
inline constexpr std::string_view kUnsupported = "The support server uses an unsupported protocol.";
inline constexpr std::string_view kExpired =
    "The support code or permission expired. Get a new code to continue.";
inline constexpr std::string_view kPermissionEnded =
    "Support permission ended. Get a new code to continue.";
inline constexpr std::string_view kSessionEndedDefault = "Support session ended.";
inline constexpr std::string_view kApprovalRequired = "Approval required";
inline constexpr std::string_view kSharing = "Sharing with technician";
inline constexpr std::string_view kApproveFailed =
    "Could not start the approved session. Get a new code to try again.";
inline constexpr std::string_view kDeclined =
    "Request declined. Get a new code if you need support.";
inline constexpr std::string_view kUserEnded = "Session ended. Get a new code to start again.";
inline constexpr std::string_view kQuitEnded = "Session ended.";
inline constexpr std::string_view kNoCode = "\xE2\x80\x94";  // U+2014

// Remaining time as "m:ss"; a started second counts whole, a negative time as none.
std::string formatRemaining(Duration remaining);
// "Tell this code to your technician. It expires in m:ss."
std::string codeStatus(Clock::time_point deadline, Clock::time_point now);
// "Check that this is the technician you contacted. Answer within m:ss."
std::string requestStatus(Clock::time_point deadline, Clock::time_point now);

// The server's time as a deadline on the local clock: now plus the time left by the wall
// clock when that is positive and at most `cap`, else now plus `cap`.
Clock::time_point localDeadline(WallTime serverTime, Duration cap, const TimeSource& time);

// "123 456 789": three groups separated by single blanks (the last group takes the rest).
std::string groupCode(std::string_view code);
// The request line: the account cut to its first 200 bytes and the question.
std::string requestText(std::string_view technicianEmail);
// The request line of a request that replaced the one shown before it.
std::string replacedRequestText(std::string_view technicianEmail);
// The status line of an approved session.
std::string sharingStatus(bool clipboard, bool files);

}  // namespace ov::attended
