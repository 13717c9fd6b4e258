// Escaping of text that goes into an EVENT line.
//
// Every subsystem that composes an envelope (poll's msg wrapping, file drops,
// communes, signoffs, provenance attributes) escapes its values here, so an
// attribute can never close its quote and a body can never end the line.
#pragma once

#include <string>
#include <string_view>

namespace common {

/// `text` with "&", "<", ">" and the double quote turned into "&amp;",
/// "&lt;", "&gt;" and "&quot;" ("&" first, so no entity is escaped twice).
std::string event_attr_escape(std::string_view text);

/// event_attr_escape, then every line feed turned into "<br>". Carriage
/// returns are kept.
std::string event_body_escape(std::string_view text);

}  // namespace common
