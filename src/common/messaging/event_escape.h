// Escaping of text that goes into an EVENT line.
//
// Every subsystem that composes an envelope (poll's msg wrapping, file drops,
// communes, signoffs, provenance attributes) escapes its values here, so an
// attribute can never close its quote and a body can never end the line.
//
// The stream is read on terminals too, so no control character reaches it
// raw either: every C0 control but the tab, and DEL, becomes a numeric
// character reference "&#xHH;" (two upper-case hex digits), as "<" becomes
// "&lt;". An escape sequence, a carriage return or a NUL in a message is
// shown as text and never acts on the reader's terminal. The body escape
// keeps its "<br>" for the line feed.
#pragma once

#include <string>
#include <string_view>

namespace common {

/// `text` with "&", "<", ">" and the double quote turned into "&amp;",
/// "&lt;", "&gt;" and "&quot;" ("&" first, so no entity is escaped twice),
/// and every control character but the tab (DEL included) into "&#xHH;".
std::string event_attr_escape(std::string_view text);

/// event_attr_escape, but every line feed turned into "<br>" instead.
std::string event_body_escape(std::string_view text);

/// The reverse of event_attr_escape for an attribute value: the four
/// entities and the "&#xHH;" of a control character back to their
/// characters, in one pass, so that an escaped "&lt;" ("&amp;lt;") reads
/// "&lt;". Any other text stays as it is; "<br>" is not turned back.
std::string event_attr_unescape(std::string_view value);

/// True when `text` holds a byte the escapes never leave raw: a control
/// character other than the tab, or DEL.
bool has_raw_control(std::string_view text);

}  // namespace common
