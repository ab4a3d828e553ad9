#pragma once
// Managed state: one application-wide object per type, registered before the first window exists and
// looked up by type afterwards. Registration happens only while the application is being assembled,
// so lookups need no lock; each state guards its own contents.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "base/result.hpp"

namespace ombrix::framework {

// The text a command receives when it asks for a state that was never registered.
std::string missing_state_text(std::string_view name, std::string_view command);

class StateRegistry {
public:
    // Registers the one instance of T. A second registration of the same type keeps the first.
    template <class T, class... Args>
    T& manage(Args&&... args) {
        auto [it, inserted] = m_states.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
        return *static_cast<T*>(it->second.get());
    }

    template <class T>
    T* find() const {
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // The lookup a command makes: name is the state's argument name, shown only in the failure text.
    template <class T>
    Result<T*> get(std::string_view name, std::string_view command) const {
        if (T* state = find<T>()) return state;
        return fail(missing_state_text(name, command));
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace ombrix::framework
