#pragma once
#include <cstdint>

namespace capture {

// A change of the server's objects, as its subscription reports it.
struct ChangeEvent {
  enum class Facility { sinkInput, source, sink, server, other };
  enum class Kind { added, changed, removed };
  Facility facility = Facility::other;
  Kind kind = Kind::changed;
  std::uint32_t index = 0;
};

}  // namespace capture
