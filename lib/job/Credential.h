#ifndef CV_JOB_CREDENTIAL_H
#define CV_JOB_CREDENTIAL_H

#include <sys/types.h>

#include "sdo/Context.h"
#include "util/string.h"

// Who owns a job: the user and group under whose ids its steps run.
class Credential : public Context {
public:
    Credential() = default;

    CV_Type sub_type() const override { return CV_CredentialType; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // Fills the record from the user database; false (record unchanged)
    // when the user is unknown.
    bool setFromUid(uid_t uid);
    bool setFromName(const char* user);
    // Replaces the group by the named one; false when it is unknown.
    bool setGroupName(const char* group);

    const string& uname() const { return _uname; }
    const string& gname() const { return _gname; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    unsigned int flags() const { return _flags; }
    void uname(const string& s) { _uname = s; }
    void gname(const string& s) { _gname = s; }
    void uid(uid_t v) { _uid = v; }
    void gid(gid_t v) { _gid = v; }
    void flags(unsigned int f) { _flags = f; }

private:
    // The flags first, in the room the base leaves before the texts.
    unsigned int _flags = 0;
    string _uname;
    string _gname;
    uid_t _uid = static_cast<uid_t>(-1);
    gid_t _gid = static_cast<gid_t>(-1);
};

#endif
