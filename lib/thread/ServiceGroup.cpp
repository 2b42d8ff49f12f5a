// The group of service threads a process object owns: starts them through
// Thread::start with a count, wakes them at stop through their owners'
// hooks, and waits for the count to reach zero. The count is given back as
// the very last touch of the group by a thread, so a joiner may free the
// group (and what its bodies used) as soon as join() returns.
#include "thread/ServiceGroup.h"

#include <cerrno>
#include <memory>

#include "thread/Thread.h"

struct ServiceGroup::Launch {
    ServiceGroup* group;
    std::function<void()> body;
};

ServiceGroup::ServiceGroup(const char* name) : name_(name ? name : "") {}

ServiceGroup::~ServiceGroup() {
    stop();
    join();
}

int ServiceGroup::start(std::function<void()> body, const char* name, int kind) {
    mtx_.lock();
    if (stopping_) {
        mtx_.unlock();
        return -ESHUTDOWN;
    }
    ++live_;
    mtx_.unlock();
    auto* launch = new Launch{this, std::move(body)};
    const int rc = Thread::start(Thread::default_attrs, &ServiceGroup::runBody, launch, kind, name);
    if (rc < 0) {
        delete launch;
        ended();
    }
    return rc;
}

void ServiceGroup::runBody(void* arg) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
    ServiceGroup* group = launch->group;
    launch->body();
    launch.reset();   // what the body captured goes before the count does
    group->ended();
}

void ServiceGroup::ended() {
    mtx_.lock();
    --live_;
    changed_.broadcast();
    mtx_.unlock();
}

int ServiceGroup::addStopHook(std::function<void()> hook) {
    mtx_.lock();
    int id = 0;
    if (!stopping_) {
        id = next_hook_++;
        hooks_.emplace(id, std::move(hook));
    }
    mtx_.unlock();
    return id;
}

void ServiceGroup::removeStopHook(int id) {
    if (id <= 0) return;
    mtx_.lock();
    hooks_.erase(id);
    while (running_hook_ == id) changed_.wait(mtx_);
    mtx_.unlock();
}

bool ServiceGroup::stopping() {
    mtx_.lock();
    const bool s = stopping_;
    mtx_.unlock();
    return s;
}

// Hooks run one at a time with the lock let go, so that a hook may take
// its owner's locks while that owner removes another hook.
void ServiceGroup::stop() {
    mtx_.lock();
    if (stopping_) {
        mtx_.unlock();
        return;
    }
    stopping_ = true;
    while (!hooks_.empty()) {
        auto first = hooks_.begin();
        const int id = first->first;
        std::function<void()> hook = std::move(first->second);
        hooks_.erase(first);
        running_hook_ = id;
        mtx_.unlock();
        hook();
        mtx_.lock();
        running_hook_ = 0;
        changed_.broadcast();
    }
    mtx_.unlock();
}

void ServiceGroup::join() {
    mtx_.lock();
    while (live_ > 0) changed_.wait(mtx_);
    mtx_.unlock();
}

int ServiceGroup::live() {
    mtx_.lock();
    const int n = live_;
    mtx_.unlock();
    return n;
}
