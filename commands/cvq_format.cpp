// cvq's -f and -r category words: the keys in the order they are looked
// up, each with its code (0x80 belongs to no category).
#include "cvq_format.h"

#include <cstring>

#include "util/Printer.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvq";

const char* const kCategoryKeys[] = {
    "jn", "sn", "id", "o", "st", "dq", "dd", "dc", "dh", "cc", "p",  "is",   "jt",   "nh",   "nw",   "c",
    "gl", "gu", "a",  "h", "R",  "X",  "Xs", "Xk", "Xu", "Xf", "fj", "QZJS", "QZBS", "QZBN", "QZCN",
};

// The first seven categories take the bits 0x1 to 0x40, the others 0x100
// upwards.
int code_of_index(int index) { return index < 7 ? 1 << index : 1 << (index + 1); }

}  // namespace

int CheckUserFormat(const char* key, const int* codes, int count, int* code) {
    *code = -1;
    for (int i = 0; i < static_cast<int>(sizeof kCategoryKeys / sizeof *kCategoryKeys); ++i) {
        if (std::strcmp(key, kCategoryKeys[i]) != 0) continue;
        *code = code_of_index(i);
        for (int j = 0; j < count; ++j)
            if (codes[j] == *code) return -2;
        return 0;
    }
    return -1;
}

int GetJobFormatList(char** words, int* codes, int room, int* size) {
    *size = 0;
    if (!words || !words[0]) return -1;
    int result = 0;
    for (char** w = words; *w && (*w)[0] == '%'; ++w) {
        if (*size == room) return -1;
        int code = -1;
        const int found = CheckUserFormat(*w + 1, codes, *size, &code);
        if (found == -1)
            dprintfx(CMD_MSG, 17, 89,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
        else if (found == -2)
            dprintfx(CMD_MSG, 17, 86,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
        if (found != 0) result = -1;
        codes[(*size)++] = code;
    }
    return result;
}
