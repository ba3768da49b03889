/*
 * Turns the strings declared in YARA rule files into byte texts that the bench repeats and scans.
 * A folder walk collects the rule files, and each is read line by line, keeping track of the
 * current rule and whether its strings section is open. A quoted body is unescaped, while a
 * regular expression goes through a recursive reader that writes its text as it parses, building
 * no tree. The reader's methods share one position that only moves forward, so each must leave it
 * just past what it used. The modifiers after a string's closing mark decide which byte forms are
 * added.
 */
#include "hostile_texts.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace korvanel::bench {
namespace {

namespace fs = std::filesystem;

// The largest count an open repeat (*, + or {n,}) is given.
constexpr std::size_t kOpenRepeat = 64;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive reading of a regular expression that writes one text it matches.
class Example {
 public:
  explicit Example(std::string_view pattern) : p_(pattern) {}

  // Keeps the longest branch, the earlier one on a tie: "ab|abcd|wxyz" gives "abcd". A ')' is left
  // unread, so that atom() can step over the one closing its group.
  std::string alternatives() {
    std::string longest = sequence();
    while (at_ < p_.size() && p_[at_] == '|') {
      ++at_;
      std::string next = sequence();
      if (next.size() > longest.size()) longest = std::move(next);
    }
    return longest;
  }

 private:
  std::string sequence() {
    std::string out;
    while (at_ < p_.size() && p_[at_] != '|' && p_[at_] != ')') {
      std::string piece = atom();
      // The piece is complete before its repeat is read, so a group is copied with its inner
      // repeats written out: (ab{3}){2} gives "abbbabbb", and (a*)* gives 64 * 64 = 4096 bytes. A
      // count of 0 drops the piece.
      const std::size_t count = repeat_count();
      for (std::size_t i = 0; i < count; ++i) out += piece;
    }
    return out;
  }

  // How many times the atom just read is written: its repeat's largest count.
  std::size_t repeat_count() {
    if (at_ >= p_.size()) return 1;
    std::size_t count = 1;
    const char c = p_[at_];
    if (c == '?') {
      ++at_;
    } else if (c == '*' || c == '+') {
      count = kOpenRepeat;
      ++at_;
    } else if (c == '{') {
      const std::size_t close = p_.find('}', at_);
      if (close == std::string_view::npos) return 1;
      const std::string_view body = p_.substr(at_ + 1, close - at_ - 1);
      at_ = close + 1;
      const std::size_t comma = body.find(',');
      // {3} has no comma, so its whole body is the count; {2,5} gives 5, and {2,} leaves nothing
      // after the comma and gets kOpenRepeat.
      const std::string_view high = comma == std::string_view::npos ? body : body.substr(comma + 1);
      count = high.empty() ? kOpenRepeat : std::stoul(std::string(high));
    } else {
      return 1;
    }
    if (at_ < p_.size() && p_[at_] == '?') ++at_;  // a lazy repeat may still run to its end
    return count;
  }

  std::string atom() {
    const char c = p_[at_++];
    switch (c) {
      case '(': {
        std::string inner = alternatives();
        if (at_ < p_.size() && p_[at_] == ')') ++at_;
        return inner;
      }
      case '[':
        return std::string(1, character_class());
      case '.':
        return "a";
      case '^':
      case '$':
        return "";
      case '\\':
        return escape();
      default:
        return std::string(1, c);
    }
  }

  // The character an escape stands for, or "" for a word boundary.
  std::string escape() {
    if (at_ >= p_.size()) return "\\";
    const char c = p_[at_++];
    switch (c) {
      case 'x': {
        // Both digits are checked before the position moves, so a bad pair gives a plain "x" and
        // what follows is read as literals. \x41 gives 4 * 16 + 1 = 65, 'A'.
        const int high = at_ < p_.size() ? hex_digit(p_[at_]) : -1;
        const int low = at_ + 1 < p_.size() ? hex_digit(p_[at_ + 1]) : -1;
        if (high < 0 || low < 0) return "x";
        at_ += 2;
        return std::string(1, static_cast<char>(high * 16 + low));
      }
      case 't':
        return "\t";
      case 'n':
        return "\n";
      case 'r':
        return "\r";
      case 'f':
        return "\f";
      case 'w':
      case 'S':
      case 'D':
        return "a";
      case 'W':
        return "-";
      case 'd':
        return "0";
      case 's':
        return " ";
      case 'b':
      case 'B':
        return "";
      default:
        return std::string(1, c);
    }
  }

  // One character of a class: its first member, or for a negated class the first of a few
  // ordinary characters it leaves out.
  char character_class() {
    bool negated = false;
    if (at_ < p_.size() && p_[at_] == '^') {
      negated = true;
      ++at_;
    }
    std::string members;  // every member, ranges written out
    bool first = true;
    // A ']' right after '[' or '[^' is a member, not the end: []a] holds ']' and 'a'.
    while (at_ < p_.size() && (p_[at_] != ']' || first)) {
      first = false;
      char low = p_[at_++];
      if (low == '\\' && at_ < p_.size()) {
        const std::string e = escape();
        low = e.empty() ? 'b' : e[0];
        // escape() gives one character for a shorthand, but a negated class must avoid the whole
        // set. With the set added, [^\w] passes over a, q, z, 0 and _ and returns '-'.
        if (p_[at_ - 1] == 'w') members += "abcdefghijklmnopqrstuvwxyz0123456789_";
        if (p_[at_ - 1] == 'd') members += "0123456789";
        if (p_[at_ - 1] == 's') members += " \t\r\n";
      }
      if (at_ + 1 < p_.size() && p_[at_] == '-' && p_[at_ + 1] != ']') {
        ++at_;
        char high = p_[at_++];
        if (high == '\\' && at_ < p_.size()) {
          const std::string e = escape();
          high = e.empty() ? 'b' : e[0];
        }
        // The int counter lets a range end at 0xFF without wrapping round, and the unsigned casts
        // keep bytes from 0x80 up in order. A range that ends below its start adds nothing.
        for (int m = static_cast<unsigned char>(low); m <= static_cast<unsigned char>(high); ++m) {
          members += static_cast<char>(m);
        }
      } else {
        members += low;
      }
    }
    if (at_ < p_.size()) ++at_;  // the closing bracket
    if (!negated) return members.empty() ? 'a' : members[0];
    // For [^a-z] the first three candidates are members, so '0' is returned; '~' is left for a
    // class that holds all eight.
    for (const char candidate : std::string_view("aqz0_-/x")) {
      if (members.find(candidate) == std::string::npos) return candidate;
    }
    return '~';
  }

  std::string_view p_;
  std::size_t at_ = 0;
};

std::string widened(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += c;
    out += '\0';
  }
  return out;
}

// The bytes of a YARA text string's body (between its quotes).
std::string text_string(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    // Here i is on the 'x', so both digits must lie after it within the body; otherwise the last
    // branch writes a plain 'x'.
    if (c == 'x' && i + 2 < body.size() && hex_digit(body[i + 1]) >= 0 &&
        hex_digit(body[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(body[i + 1]) * 16 + hex_digit(body[i + 2]));
      i += 2;
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'r') {
      out += '\r';
    } else {
      out += c;
    }
  }
  return out;
}

// The end of a regular expression or text string starting at `open` (its slash or quote): the
// position of its closing one.
std::size_t closing(std::string_view line, std::size_t open) {
  const char mark = line[open];
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    // The character after a backslash is skipped, so \/ or \" inside the body does not end it.
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == mark) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Finds `word` only where it stands alone: "wide" is not found in "base64wide", since a '4' comes
// before it. A '(' may follow, as in a modifier with arguments.
bool has_word(std::string_view text, std::string_view word) {
  std::size_t at = 0;
  while ((at = text.find(word, at)) != std::string_view::npos) {
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t';
    const std::size_t end = at + word.size();
    const bool ends = end == text.size() || text[end] == ' ' || text[end] == '\t' ||
                      text[end] == '(' || text[end] == '/';
    if (starts && ends) return true;
    at = end;
  }
  return false;
}

// Adds up to four units for one string: none for an empty match, and no nearly form for a match of
// one byte. hostile_text() recognises wide units by a label ending in " wide", so that suffix must
// stay last.
void add_units(std::vector<HostileUnit>& out, const std::string& label, const std::string& match,
               std::string_view modifiers) {
  if (match.empty()) return;
  const bool wide = has_word(modifiers, "wide") || has_word(modifiers, "base64wide");
  const bool ascii = has_word(modifiers, "ascii") || !wide;
  // Cut before widening, so the wide nearly form loses both bytes of the last character.
  const std::string nearly = match.substr(0, match.size() - 1);
  for (const auto& [form, text] :
       {std::pair<const char*, const std::string&>{"matched", match}, {"nearly", nearly}}) {
    if (text.empty()) continue;
    if (ascii) out.push_back({label + " " + form, text});
    if (wide) out.push_back({label + " " + form + " wide", widened(text)});
  }
}

// Works on single lines, so a string counts only if its name, '=' and closing mark share one line;
// others are skipped. The rule name and section carry over from line to line, and a file that does
// not open adds nothing.
void units_of_file(const fs::path& file, std::vector<HostileUnit>& out) {
  std::ifstream in(file, std::ios::binary);
  std::string rule;
  bool in_strings = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(first);
    if (text.starts_with("rule ") || text.starts_with("private rule ")) {
      const std::size_t name = text.find("rule ") + 5;
      // Copied, because `text` views `line`, which the next getline overwrites. In "private rule
      // Foo {" the name starts at 8 + 5 = 13 and ends at the space.
      rule = std::string(text.substr(name, text.find_first_of(" \t{:", name) - name));
      in_strings = false;
      continue;
    }
    if (text.starts_with("strings:")) {
      in_strings = true;
      continue;
    }
    if (text.starts_with("condition:") || text.starts_with("meta:")) {
      in_strings = false;
      continue;
    }
    if (!in_strings || text[0] != '$') continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string id(text.substr(0, text.find_first_of(" \t=")));
    const std::size_t open = text.find_first_not_of(" \t", equals + 1);
    if (open == std::string_view::npos || (text[open] != '/' && text[open] != '"')) continue;
    const std::size_t close = closing(text, open);
    if (close == std::string_view::npos) continue;
    const std::string_view body = text.substr(open + 1, close - open - 1);
    const std::string_view modifiers = text.substr(close + 1);
    const std::string label = file.filename().string() + " " + rule + " " + id;
    add_units(out, label, text[open] == '/' ? regex_example(body) : text_string(body), modifiers);
  }
}

}  // namespace

std::string regex_example(std::string_view pattern) { return Example(pattern).alternatives(); }

std::vector<HostileUnit> hostile_units_from_rules(const fs::path& rules_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(rules_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if ((ext == ".yar" || ext == ".yara") && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory iteration has no set order; sorting fixes the order of the units, which the bench's
  // stable sorts then keep among equal times.
  std::sort(files.begin(), files.end());
  std::vector<HostileUnit> out;
  for (const fs::path& file : files) units_of_file(file, out);
  return out;
}

}  // namespace korvanel::bench
