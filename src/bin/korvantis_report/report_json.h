// Text that goes into the page: valid UTF-8, and JSON that can sit inside a <script> element.
#pragma once

#include <string>
#include <string_view>

// The text with every byte that does not belong to a well-formed UTF-8 sequence (stray
// continuation bytes, overlong forms, surrogates, code points above U+10FFFF, a sequence cut
// short) replaced by U+FFFD, each byte by one (where utf8_clean takes a maximal ill-formed
// subpart as one).
std::string report_utf8_clean(std::string_view text);

// JSON text made safe to embed in an HTML <script> element: every "<", ">" and "&" (which in
// JSON can only stand inside strings) becomes its \u escape, so that neither "</script" nor
// "<!--" can appear; U+2028 and U+2029 are escaped too.
std::string report_json_for_html(std::string_view json);
