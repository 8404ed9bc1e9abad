/*
 * Keeps the list of live singletons and deletes them on request. Objects add and remove themselves
 * in the base constructor and destructor, under one mutex.
 */
#include "common/Singleton.h"

#include <algorithm>
#include <vector>

namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Created on first use, so singletons built during static initialisation find it ready.
std::vector<SingleC*>& registry() {
    static std::vector<SingleC*> objects;
    return objects;
}

}  // namespace

SingleC::SingleC() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().push_back(this);
}

SingleC::~SingleC() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& objects = registry();
    objects.erase(std::remove(objects.begin(), objects.end(), this), objects.end());
}

void SingleC::ReleaseAll() {
    // Newest first; a destructor that creates another singleton gets it released on the next round.
    while (true) {
        std::vector<SingleC*> objects;
        {
            // The lock covers the swap only: each destructor() ends in ~SingleC(), which takes the
            // same non-recursive mutex.
            std::lock_guard<std::mutex> lock(registry_mutex());
            objects.swap(registry());
        }
        if (objects.empty()) {
            break;
        }
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
            (*it)->destructor();
        }
    }
}
