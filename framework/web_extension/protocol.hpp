#pragma once
// The user messages between a page's web process extension and the host; shared by both sides.

#include <cstdint>

namespace ombrix::framework::pipe {

// Page → host: one command call. Parameters "(tsssbs)": the call's number in its web page, the invoke
// key, the command, the JSON arguments (empty for a raw body), whether the body is raw (then in the
// first descriptor, a sealed memory file), and the headers as a JSON object.
inline constexpr const char* kInvoke = "ombrix-invoke";
inline constexpr const char* kInvokeType = "(tsssbs)";

// Host → page, the reply to kInvoke. Parameters "(syt)": the answer as JSON text ({kind, value}), how its
// bytes come (kText: none; kFile: in the first descriptor; kParts: assembled from kPart messages sent
// before), and the raw answer's size.
inline constexpr const char* kAnswer = "ombrix-answer";
inline constexpr const char* kAnswerType = "(syt)";
inline constexpr std::uint8_t kText = 0, kFile = 1, kParts = 2;

// Host → page: bytes of a raw answer while the rest is still being made. Parameters "(ttt)": the call's
// number, the offset of the part, the answer's expected size; the part is the first descriptor. The
// page replies once the bytes are copied.
inline constexpr const char* kPart = "ombrix-part";
inline constexpr const char* kPartType = "(ttt)";

// Host → page: the host has taken the raw body of a call (parameter "(t)": the call's number) and holds
// its memory file no more. The page keeps few bodies in flight at a time, and sends the next on this.
inline constexpr const char* kTaken = "ombrix-taken";
inline constexpr const char* kTakenType = "(t)";

// What a call answers when its document left the page before the call was answered: the host settles
// the calls it holds with it, and the page those that had not reached the host yet.
inline constexpr const char* kPageLeftText = "the page left before the command finished";

// Page → host: the page has let go of the memory file that answered a call (parameter "(t)": the call's
// number), taken or not. The host keeps few files on their way to a web process, each a descriptor
// there until the page has let go of it, and sends the next on this. No reply.
inline constexpr const char* kReleased = "ombrix-released";
inline constexpr const char* kReleasedType = "(t)";

}  // namespace ombrix::framework::pipe
