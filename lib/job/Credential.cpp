/*
 * Fills a job owner's identity from the system's user and group databases and moves it to and from
 * a stream. The lookups use the reentrant calls with a local buffer and assign members only after
 * an entry is found. setFromName() only resolves the name to a uid and leaves the filling to
 * setFromUid().
 */
#include "job/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "sdo/CvStream.h"

namespace {

// sysconf() gives -1 when the system names no size; 16384 bytes are used then.
long bufferSize(int which) {
    long n = sysconf(which);
    return n > 0 ? n : 16384;
}

bool groupNameOf(gid_t gid, string& out) {
    std::vector<char> buf(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group gr{};
    group* found = nullptr;
    // An absent group is not an error code: the call returns 0 with `found` null, so both are
    // tested.
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
    // The name points into `buf`, so it is copied before the buffer goes away.
    out = found->gr_name;
    return true;
}

}  // namespace

bool Credential::setFromUid(uid_t uid) {
    std::vector<char> buf(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    _uname = found->pw_name;
    _uid = found->pw_uid;
    _gid = found->pw_gid;
    // A gid without a group entry does not fail the lookup: gid 1234 gets the group name "1234".
    if (!groupNameOf(_gid, _gname)) _gname.sprintf("%u", static_cast<unsigned>(_gid));
    return true;
}

bool Credential::setFromName(const char* user) {
    std::vector<char> buf(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd pw{};
    passwd* found = nullptr;
    if (!user || getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    // Looks the entry up again by uid, so the stored name is the one found for that uid, which can
    // differ from `user` when two names share a uid.
    return setFromUid(found->pw_uid);
}

// Changes only the group name and gid. Call it after setFromUid() or setFromName(), since both
// overwrite the group.
bool Credential::setGroupName(const char* name) {
    std::vector<char> buf(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group gr{};
    group* found = nullptr;
    if (!name || getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
    _gname = found->gr_name;
    _gid = found->gr_gid;
    return true;
}

int Credential::encode(CvStream& stream) {
    return route_variable(stream, CV_VarCredUname) && route_variable(stream, CV_VarCredUid) &&
           route_variable(stream, CV_VarCredGid) && route_variable(stream, CV_VarCredGname) &&
           route_variable(stream, CV_VarCredFlags);
}

Element* Credential::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarCredUname: return Element::allocate_string(_uname);
    case CV_VarCredGname: return Element::allocate_string(_gname);
    // Ids travel as signed ints and are cast back in do_insert(), so an unset uid goes out as -1
    // and comes back as unset.
    case CV_VarCredUid: return Element::allocate_int(static_cast<int>(_uid));
    case CV_VarCredGid: return Element::allocate_int(static_cast<int>(_gid));
    case CV_VarCredFlags: return Element::allocate_int(static_cast<int>(_flags));
    default: return nullptr;
    }
}

int Credential::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    // Numbers are converted into this local first, so a failed conversion leaves the member
    // unchanged.
    int value = 0;
    switch (id) {
    case CV_VarCredUname: element->to_string(_uname); return 1;
    case CV_VarCredGname: element->to_string(_gname); return 1;
    case CV_VarCredUid:
        if (!element->to_int(value)) return 0;
        _uid = static_cast<uid_t>(value);
        return 1;
    case CV_VarCredGid:
        if (!element->to_int(value)) return 0;
        _gid = static_cast<gid_t>(value);
        return 1;
    case CV_VarCredFlags:
        if (!element->to_int(value)) return 0;
        _flags = static_cast<unsigned int>(value);
        return 1;
    default: return 0;
    }
}
