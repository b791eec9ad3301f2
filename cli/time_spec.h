// Points in time that a user types: ISO 8601 dates and times ("2026-12-01",
// "2026-12-01T10:30", "2026-12-01T10:30:00Z", "2026-12-01T10:30:00.250Z", "2026-12-01
// 10:30:00+01:00") and ages before now ("30d", "12h", "90m", "45s", "2w").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hvq {

// An age as seconds ("30d" -> 2592000); nullopt for anything else. Units: s, m, h, d, w.
std::optional<int64_t> ParseAge(std::string_view text);

// The Unix time (seconds) of text, an ISO 8601 date or time (no offset: UTC) or an age
// before now; nullopt when it is neither.
std::optional<int64_t> ParseTimeSpec(std::string_view text, int64_t now);

}  // namespace hvq
