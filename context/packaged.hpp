#pragma once
// A packaged value that the context carries without making it: `Make` builds it the first time it is
// read (threads that ask meanwhile wait for that one build) and keeps it for the rest of the process.
// Only the desktop role reads such values, so the console roles never pay for them.

namespace ombrix::context {

template <class T, const T& (*Make)()>
struct Packaged {
    const T& operator*() const { return Make(); }
    const T* operator->() const { return &Make(); }
};

}  // namespace ombrix::context
