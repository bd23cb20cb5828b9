// The "Date" header value in IMF-fixdate form (RFC 9110, section 5.6.7), cached per event loop
// and formatted again only when the second changes.
#pragma once

#include <ctime>
#include <string_view>

namespace zelbor::http {

inline constexpr std::size_t kImfFixdateLength = 29; // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes exactly kImfFixdateLength characters for `seconds` since the epoch, always in GMT.
void format_imf_fixdate(std::time_t seconds, char* out);

class DateCache {
public:
  // Takes the time (read once per loop turn by the transport) and reformats if the second
  // changed.
  void refresh(std::time_t now);
  std::string_view text() const { return {text_, kImfFixdateLength}; }

private:
  std::time_t formatted_for_ = -1;
  char text_[kImfFixdateLength + 1] = {};
};

} // namespace zelbor::http
