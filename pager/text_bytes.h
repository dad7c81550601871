// Byte work on the reader's hand-off files and text file: trimming, the UTF-8
// byte-order mark and line ends. Plain bytes in, plain bytes out; no Windows calls.
#pragma once

#include <string>
#include <string_view>

namespace pager {

// The bytes without trailing carriage returns, line feeds and spaces, in any mix:
// editors end the hand-off files with a line break the game never meant.
std::string_view trimTrailingBreaks(std::string_view bytes);

// The text without an initial UTF-8 byte-order mark (EF BB BF).
std::string_view dropByteOrderMark(std::string_view text);

// The text as the EDIT control shows it: every line end (CR LF, a lone CR, a lone LF)
// becomes CR LF, because the control breaks lines only at CR LF. A NUL byte becomes
// the UTF-8 replacement character, because the control's text ends at the first NUL
// and everything after it would be silently lost.
std::string normaliseText(std::string_view text);

}  // namespace pager
