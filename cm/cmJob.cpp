#include "cmJob.h"

#include <cstring>

#include "util/string.h"

int job_id_compare(void* job, void* key) {
    const int order = std::strcmp(static_cast<cmJob*>(job)->id().data(), static_cast<string*>(key)->data());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
