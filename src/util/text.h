// Text helpers shared by every module: turning path bytes into displayable UTF-8, the two kinds of
// case folding the program uses, Unicode white-space trimming, markup escaping and file-name
// extensions.
//
// All functions are pure and thread-safe. Inputs are byte strings; outputs are valid UTF-8 unless
// said otherwise.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::text {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD (the same rule as
// the Unicode standard's recommended practice, so "\xF0\x9F\x98" gives a single U+FFFD).
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `c` (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// A path as text: its bytes, lossily converted. Never made absolute or canonical.
std::string path_text(const std::filesystem::path& path);

// A name from outside (a path, a process name) as it may be shown to the user: lossy_utf8's text
// with every character that would change how it, or what follows it, reads written out as
// "[U+XXXX]" (upper-case hexadecimal, at least four digits): the control characters (U+0000 to
// U+001F, U+007F to U+009F; a line break among them), the line and paragraph separators (U+2028,
// U+2029) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), so that "evil\u202Etxt.exe" cannot read as "evilexe.txt" and a name adds no line.
std::string visible_text(std::string_view bytes);

// The text with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;", so markup reads it as
// text; with `quotes`, '"' as "&quot;" too, so it may stand in a quoted attribute.
std::string escape_markup(std::string_view text, bool quotes = false);

// Equal after mapping A-Z to a-z; every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// A-Z mapped to a-z, everything else unchanged.
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing and upper-casing without any locale's tailoring, whatever locale the
// process runs under (GTK sets the user's). Invalid UTF-8 is made valid first.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

// The text without leading and trailing Unicode White_Space characters. Invalid sequences are not
// white space and stop the trim.
std::string_view trim(std::string_view s) noexcept;

// The runs of characters between Unicode White_Space characters, in order; no empty runs.
// Invalid sequences are not white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// The extension of the last component of a path, by the usual path rules: the text after the last
// "." of the file name. A name that starts with its only dot (".profile"), the names "." and "..",
// and a name without a dot have none; "a." has the empty extension.
std::optional<std::string_view> extension(std::string_view path) noexcept;

// The last component of a path (trailing slashes and "." components ignored); nothing for "..",
// "/" and the empty path.
std::optional<std::string_view> file_name(std::string_view path) noexcept;

}  // namespace korvanel::text
