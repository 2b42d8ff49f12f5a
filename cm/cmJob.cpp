/*
 * Keeps a job's named attributes, each a number or a text, behind one mutex and hands them out as
 * newly allocated elements; it also compares a job's id with a key.
 */
#include "cmJob.h"

#include <cstring>

#include "sdo/Element.h"
#include "util/string.h"

int job_id_compare(void* job, void* key) {
    const int order = std::strcmp(static_cast<cmJob*>(job)->id().data(), static_cast<string*>(key)->data());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void cmJob::addAttribute(const char* name, int value) {
    std::lock_guard<std::mutex> hold(attributes_mtx);
    Attribute& a = attributes[name];
    // The entry may have held text before, so both the kind and the old value are reset.
    a.is_text = false;
    a.number = value;
    a.text.clear();
}

void cmJob::addAttribute(const char* name, const string& value) {
    std::lock_guard<std::mutex> hold(attributes_mtx);
    Attribute& a = attributes[name];
    a.is_text = true;
    a.number = 0;
    a.text = value.data();
}

Element* cmJob::fetch(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> hold(attributes_mtx);
    // Looking up with find keeps a query for an unknown name from creating an entry.
    auto it = attributes.find(name);
    if (it == attributes.end()) return nullptr;
    if (!it->second.is_text) return Element::allocate_int(it->second.number);
    return Element::allocate_string(string(it->second.text.c_str()));
}
