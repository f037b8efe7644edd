// The framework's own way to make a report or router over a request path other than the
// process-wide one. The public classes keep those constructors private and befriend this class:
// a requester is the case link's own, a host has none to give, and the framework and the tests
// stand in for the case through them. Not installed.
#pragma once

#include <memory>
#include <utility>

namespace tessaryn {

// Thread safety: as the constructed class's.
class RequesterAccess {
 public:
  // A `T` made from `arguments`, returned without a copy or a move (the caller's object is the
  // one constructed), so a class that cannot be copied or moved is made the same way.
  template <class T, class... Arguments>
  static T make(Arguments&&... arguments) {
    return T(std::forward<Arguments>(arguments)...);
  }
  // The same, held through std::shared_ptr.
  template <class T, class... Arguments>
  static std::shared_ptr<T> makeShared(Arguments&&... arguments) {
    return std::shared_ptr<T>(new T(std::forward<Arguments>(arguments)...));
  }
  // The same, owned alone.
  template <class T, class... Arguments>
  static std::unique_ptr<T> makeUnique(Arguments&&... arguments) {
    return std::unique_ptr<T>(new T(std::forward<Arguments>(arguments)...));
  }
  // The class's own factory over a requester, for a class that must be shared before it is
  // whole (it registers observers that hold it weakly).
  template <class T, class... Arguments>
  static std::shared_ptr<T> create(Arguments&&... arguments) {
    return T::create(std::forward<Arguments>(arguments)...);
  }

  RequesterAccess() = delete;
};

}  // namespace tessaryn
