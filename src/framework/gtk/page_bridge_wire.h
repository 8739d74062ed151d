// What the page bridge's two halves say to each other: the window process
// (bridge_gtk.cpp) and the page extension in each web process
// (page_extension.cpp). Constants only: the extension links no launcher code.
#pragma once

#include <cstddef>

namespace framework::gtk::wire {

// Handed to every web process as it starts: (marker, largest call in bytes,
// {page id: page API}), the marker standing where a document's key goes.
inline constexpr const char* kSetupType = "(sta{ts})";
// From the page: (key), empty when the document gets no page API.
inline constexpr const char* kDocumentMessage = "mavren.document";
// From the page: (text); answered with kReplyMessage: (json).
inline constexpr const char* kCallMessage = "mavren.call";
inline constexpr const char* kReplyMessage = "mavren.reply";
// To the page: (delivery json).
inline constexpr const char* kDeliverMessage = "mavren.deliver";
// A document key: 32 random bytes in lower-case hex.
inline constexpr std::size_t kKeyChars = 64;

// Answers in the page API's own shape, so its promise rejects with the text.
inline constexpr const char* kDropped = R"({"err":"The launcher did not answer."})";
inline constexpr const char* kClosing = R"({"err":"The window is closing."})";
inline constexpr const char* kNotText = R"({"err":"A bridge message must be a string."})";
inline constexpr const char* kTooLarge = R"({"err":"invalid IPC message"})";

}  // namespace framework::gtk::wire
