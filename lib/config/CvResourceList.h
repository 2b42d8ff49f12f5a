#ifndef CV_CONFIG_CVRESOURCELIST_H
#define CV_CONFIG_CVRESOURCELIST_H

#include "config/CvResource.h"
#include "util/UiList.h"
#include "util/string.h"

// The consumable resources of a machine, of the cluster or of a reservation,
// in the order they were added. The list owns its resources.
class CvResourceList {
public:
    using cursor_t = UiList<CvResource>::cursor_t;

    CvResourceList() = default;
    CvResourceList(const CvResourceList&) = delete;
    CvResourceList& operator=(const CvResourceList&) = delete;
    ~CvResourceList() { clearResourceList(); }

    // Appends a new resource and answers it.
    CvResource* addResource(const string& name, unsigned long total);
    // The resource of that name (letter case aside) with `level` made its
    // current context, or null when there is none or the level is negative.
    CvResource* getResource(const string& name, int level);
    int resourceCount() const { return resources.size(); }

    CvResource* getFirstResource(cursor_t& cursor) {
        resources.reset(cursor);
        return resources.next(cursor);
    }
    CvResource* getNextResource(cursor_t& cursor) { return resources.next(cursor); }

    void clearResourceList();

    // One configured resource word, "name(total)" or, when `all_allowed`,
    // "name(ALL)" (the word in any letter case). False for any other form.
    struct Word {
        string name;
        unsigned long total = 0;
        bool all = false;
    };
    static bool parseWord(const string& text, bool all_allowed, Word& out);

private:
    UiList<CvResource> resources;
};

#endif
