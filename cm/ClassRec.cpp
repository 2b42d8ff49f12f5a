/*
 * Keeps the class's own malloc'd name, empty for a null argument, and compares it bytewise with a
 * key.
 */
#include "ClassRec.h"

#include <cstdlib>
#include <cstring>

#include "util/string.h"

ClassRec::ClassRec(const char* class_name) : name(strdupx(class_name ? class_name : "")) {}

ClassRec::~ClassRec() { std::free(name); }

int class_name_compare(void* record, void* name) {
    return std::strcmp(static_cast<ClassRec*>(record)->name, static_cast<const char*>(name));
}
