#pragma once
// A service manager and pipe listing for tests: readings in turn, injected failures.
#include <deque>

#include "sys/services.h"

namespace qn::sys::fake {

class FakeServices final : public Services {
public:
    // Each query takes the next reading (the last one stays).
    std::deque<Result<ServiceReading>> readings{ServiceReading{1, 3}};
    Result<std::vector<std::string>> pipes = std::vector<std::string>{};

    Result<ServiceReading> query(const std::string&) override {
        auto r = readings.front();
        if (readings.size() > 1) readings.pop_front();
        return r;
    }
    Result<std::vector<std::string>> pipe_names() override { return pipes; }
};

struct ScopedServices {
    explicit ScopedServices(Services* s) { set_services(s); }
    ~ScopedServices() { set_services(nullptr); }
};

}  // namespace qn::sys::fake
