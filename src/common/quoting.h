// SPDX-License-Identifier: MIT
// Quoting text that came from a file or the user inside a message. Such text
// may hold line breaks or terminal escapes; written raw, it would split the
// message (whose last line is the reason) or drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace velorin {

// `text` between single quotes, every byte of it printable: a backslash and a
// quote get a backslash; control characters (C0, DEL, the C1 range U+0080 to
// U+009F) and the line separators U+2028 and U+2029 are written as \xNN or
// \uNNNN; bytes that are not valid UTF-8 as \xNN. Other UTF-8 passes unchanged.
// Example: quoted_text("a\x1b[2J") == "'a\\x1b[2J'".
std::string quoted_text(std::string_view text);

// quoted_text() of at most the first `max_bytes` bytes of `text`, followed by "..."
// when it was cut: a message quotes a field, not a whole file.
std::string quoted_excerpt(std::string_view text, std::size_t max_bytes = 60);

// The same escaping of non-printable characters, without the quotes and
// leaving backslashes and quotes as they are: for text that is already a
// readable message (a parser's), not a value.
std::string escaped(std::string_view text);

}  // namespace velorin
