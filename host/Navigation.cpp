// Records of URLs loaded into targets; "javascript:" URLs become the script
// they would run.
#include <cctype>
#include <cstring>

#include "Host.h"

namespace tavohost {
namespace {

const char kScheme[] = "javascript:";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isScriptURL(const char* url) {
  // sizeof counts the terminating zero, so 11 characters are compared, in any letter case.
  return strncasecmp(url, kScheme, sizeof kScheme - 1) == 0;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

// "%41" becomes 4 * 16 + 1 = 65, 'A'. A percent sign without two hex digits after it is kept as it
// is, so "100%" is unchanged.
std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Accepts a single alert call with one quoted literal and at most one trailing semicolon. *text is
// written only on success, and text may be null.
bool parseAlert(const std::string& script, std::string* text) {
  std::string s = trim(script);
  if (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  const std::string head = "alert(";
  // The shortest match is alert(''), whose two quotes and closing parenthesis are the 3 extra
  // characters.
  if (s.compare(0, head.size(), head) != 0 || s.size() < head.size() + 3 || s.back() != ')')
    return false;
  std::string inner = trim(s.substr(head.size(), s.size() - head.size() - 1));
  if (inner.size() < 2) return false;
  char quote = inner.front();
  if ((quote != '\'' && quote != '"') || inner.back() != quote) return false;
  std::string out;
  for (std::size_t i = 1; i + 1 < inner.size(); ++i) {
    char c = inner[i];
    if (c == quote) return false;  // the string ends before the closing parenthesis
    if (c == '\\') {
      if (i + 2 >= inner.size()) return false;  // a backslash before the closing quote
      char next = inner[++i];
      // Only \n is translated; any other escaped character stands for itself, so \' gives a quote
      // and \t gives the letter t.
      out.push_back(next == 'n' ? '\n' : next);
      continue;
    }
    out.push_back(c);
  }
  if (text) *text = out;
  return true;
}

// Null url or target becomes an empty string. The script is decoded before parseAlert() sees it,
// so quotes written as %27 are recognized.
Navigation makeNavigation(int instance, const char* url, const char* target) {
  Navigation n;
  n.instance = instance;
  n.url = url ? url : "";
  n.target = target ? target : "";
  if (url && isScriptURL(url)) {
    n.isScript = true;
    n.script = percentDecode(url + sizeof kScheme - 1);
    n.isAlert = parseAlert(n.script, &n.alert);
  }
  return n;
}

}  // namespace tavohost
