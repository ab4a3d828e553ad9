#pragma once
// Resource ids that the page holds for open files and HTTP requests. They come from one counter, so
// a single close by id can never reach a resource of another kind that happens to share the number.

#include <atomic>
#include <cstdint>
#include <memory>

namespace ombrix::plugins {

class ResourceIds {
public:
    std::uint32_t next() { return m_next.fetch_add(1); }

private:
    std::atomic<std::uint32_t> m_next{1};
};

using SharedResourceIds = std::shared_ptr<ResourceIds>;

}  // namespace ombrix::plugins
