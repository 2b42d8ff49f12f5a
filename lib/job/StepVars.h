#ifndef CV_JOB_STEPVARS_H
#define CV_JOB_STEPVARS_H

#include <ctime>

#include "job/CvLimit.h"
#include "job/EnvRef.h"
#include "sdo/Context.h"
#include "util/MadeOnWrite.h"
#include "util/string.h"

// The extent of a Quazel block in its five dimensions; all 0 when the step
// asked for no shape.
struct Shape5D {
    // How a block is connected in one dimension.
    enum qzr_connectivity_t { QZR_TORUS = 0, QZR_MESH = 1, QZR_EITHER = 2, QZR_NAV = 3 };

    int extent[5] = {0, 0, 0, 0, 0};
    // The connectivity asked for in A, B, C and D, and whether it was given
    // for all dimensions at once (0) or per dimension (1).
    int connectivity[4] = {QZR_MESH, QZR_MESH, QZR_MESH, QZR_MESH};
    int conn_mode = 0;

    void setABCD(int a, int b, int c, int d) {
        extent[0] = a, extent[1] = b, extent[2] = c, extent[3] = d;
    }
    void setConnABCD(int a, int b, int c, int d) {
        connectivity[0] = a, connectivity[1] = b, connectivity[2] = c, connectivity[3] = d;
    }
    void setConnMode(int mode) { conn_mode = mode; }

    bool isSet() const;
    // "AxBxCxDxE".
    string text() const;
    // Reads "AxBxCxDxE" (five positive counts); false, leaving the shape as
    // it was, for anything else.
    bool parse(const char* text);
    bool operator==(const Shape5D&) const = default;
};

// What a user handed the system together with the step's own data.
struct UserSpecifiedStepData {
    Context* data = nullptr;
    int value = 0;
};

enum stepvar_flag_bits {
    STEPVARS_FLAG_RESTART = 0x1,
    STEPVARS_FLAG_RESTART_FROM_CKPT = 0x2,
    STEPVARS_FLAG_RESTART_ON_SAME_NODES = 0x4,
    STEPVARS_FLAG_ENV_TO_ALL = 0x8,
    STEPVARS_FLAG_QZ_ROTATE = 0x10,
    STEPVARS_FLAG_COSCHEDULE = 0x20,
    STEPVARS_FLAG_MPICHJOB = 0x40,
    STEPVARS_FLAG_QUAZELJOB = 0x80,
    STEPVARS_FLAG_YARRO_JOB = 0x100,
    STEPVARS_FLAG_SCALE_ACROSS = 0x200,
    STEPVARS_FLAG_DSTG_DEPENDENT = 0x400,
    STEPVARS_FLAG_STAGE_IN_STEP = 0x800,
    STEPVARS_FLAG_STAGE_OUT_STEP = 0x1000,
    STEPVARS_FLAG_DISTRIBUTE = 0x2000,
    STEPVARS_FLAG_ONCE_VACATED = 0x4000,
    STEPVARS_FLAG_PENDING_MACHFAILURE = 0x8000,
};

enum CV_LARGE_PAGE { CV_LARGE_PAGE_NONE = 0, CV_LARGE_PAGE_ADVISORY = 1, CV_LARGE_PAGE_MANDATORY = 2 };
enum SMTRequiredState { SMT_OFF = 0, SMT_ON = 1, SMT_AS_IS = 2 };

// The step variables: what the job command file asked for.
class StepVars : public Context {
public:
    enum checkpoint_t {
        USER_INITIATED = 0,
        SYSTEM_INITIATED = 1,
        CHECKPOINT_NO = 2,
        CHECKPOINT_YES = 3,
        CHECKPOINT_REF = 4,
        CHECKPOINT_INTERVAL = 5,
    };
    enum CkptExecDirSource { CKPT_DIR_NOT_SET = 0, CKPT_DIR_FROM_CONFIG = 1, CKPT_DIR_FROM_JOB = 2 };
    enum HoldType { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
    enum Notification {
        NOTIFY_ALWAYS = 0,
        NOTIFY_ERROR = 1,
        NOTIFY_START = 2,
        NOTIFY_NEVER = 3,
        NOTIFY_COMPLETE = 4,
        NOTIFY_REF = 5,
    };
    enum MachineOrder { MACHINE_ORDER_MACHPRIO = 0, MACHINE_ORDER_CPUS = 1 };
    enum BlockingKind { BLOCKING_UNSPECIFIED = 0, BLOCKING_UNLIMITED = 1, BLOCKING_VALUE = 2 };

    StepVars();
    StepVars(const StepVars&) = delete;
    StepVars& operator=(const StepVars&) = delete;

    CV_Type sub_type() const override { return CV_StepVarsType; }
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // The display names of the enumerated fields.
    static const char* holdName(int hold);
    static const char* notificationName(int notification);
    static const char* ckptExecDirSourceName(int source);
    static const char* machineOrderName(int order);
    static const char* blockingName(int kind);

    bool flagIsSet(int bit) const { return (flags & bit) != 0; }
    void setFlag(int bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
    bool coschedule() const { return flagIsSet(STEPVARS_FLAG_COSCHEDULE); }
    bool scaleAcross() const { return flagIsSet(STEPVARS_FLAG_SCALE_ACROSS); }
    bool isDistribute() const { return flagIsSet(STEPVARS_FLAG_DISTRIBUTE); }
    bool restartOnSameNodes() const { return flagIsSet(STEPVARS_FLAG_RESTART_ON_SAME_NODES); }
    bool mpichJob() const { return flagIsSet(STEPVARS_FLAG_MPICHJOB); }
    bool qzRotate() const { return flagIsSet(STEPVARS_FLAG_QZ_ROTATE); }
    time_t startdate() const { return start_date; }

    // The limit of the record of that kind, for writing (a process limit's
    // part is made); null when the record has none of that kind.
    CvLimit* limit(CvLimit::resource kind);

    // The texts few steps set (counted on the submission mix and the
    // common command files: a step names its class, group, directory and
    // output and error files, seldom any other). They live in a part made
    // on the first non-empty write; until then every step reads the shared
    // empty default. The step's lock guards the part as it guards the rest
    // of the record.
    struct RareTexts {
        string account;
        string ckptDir;
        string ckptExecuteDir;
        string ckptFile;
        string comment;
        string further_string_1;
        string parallelPath;
        string shell;
        string inputFile;
        string notifyUser;
        string further_string_2;
        string qzBlock;
        string qzRequirements;
        string qzNodeConfiguration;
        string clusterOption;
        string further_string_3;
        string dstgDependency;
    };
    const RareTexts& rareTexts() const { return _rare_texts.read(); }
    const string& account() const { return rareTexts().account; }
    const string& ckptDir() const { return rareTexts().ckptDir; }
    const string& ckptExecuteDir() const { return rareTexts().ckptExecuteDir; }
    const string& ckptFile() const { return rareTexts().ckptFile; }
    const string& comment() const { return rareTexts().comment; }
    const string& parallelPath() const { return rareTexts().parallelPath; }
    const string& shell() const { return rareTexts().shell; }
    const string& inputFile() const { return rareTexts().inputFile; }
    const string& notifyUser() const { return rareTexts().notifyUser; }
    const string& qzBlock() const { return rareTexts().qzBlock; }
    const string& qzRequirements() const { return rareTexts().qzRequirements; }
    const string& qzNodeConfiguration() const { return rareTexts().qzNodeConfiguration; }
    const string& clusterOption() const { return rareTexts().clusterOption; }
    const string& dstgDependency() const { return rareTexts().dstgDependency; }
    // Each setter makes the part unless the text is empty and there is
    // none yet (an empty text is what a step without the part reads).
    void setAccount(const string& text) { setRareText(&RareTexts::account, text); }
    void setCkptDir(const string& text) { setRareText(&RareTexts::ckptDir, text); }
    void setCkptExecuteDir(const string& text) { setRareText(&RareTexts::ckptExecuteDir, text); }
    void setCkptFile(const string& text) { setRareText(&RareTexts::ckptFile, text); }
    void setComment(const string& text) { setRareText(&RareTexts::comment, text); }
    void setParallelPath(const string& text) { setRareText(&RareTexts::parallelPath, text); }
    void setShell(const string& text) { setRareText(&RareTexts::shell, text); }
    void setInputFile(const string& text) { setRareText(&RareTexts::inputFile, text); }
    void setNotifyUser(const string& text) { setRareText(&RareTexts::notifyUser, text); }
    void setQzBlock(const string& text) { setRareText(&RareTexts::qzBlock, text); }
    void setQzRequirements(const string& text) { setRareText(&RareTexts::qzRequirements, text); }
    void setQzNodeConfiguration(const string& text) { setRareText(&RareTexts::qzNodeConfiguration, text); }
    void setClusterOption(const string& text) { setRareText(&RareTexts::clusterOption, text); }
    void setDstgDependency(const string& text) { setRareText(&RareTexts::dstgDependency, text); }

    // The limits a step's processes run under. Few steps set any (counted
    // on the submission mix and the common command files: a step names its
    // wall-clock limit, seldom a process limit), so they live in a part
    // made on the first write, as the rare texts do; until then every step
    // reads the shared default, all unlimited. A received record that
    // carries only the defaults makes no part.
    struct ProcessLimits {
        ProcessLimit core{CvLimit::LIMIT_CORE};
        ProcessLimit cpu{CvLimit::LIMIT_CPU};
        ProcessLimit data{CvLimit::LIMIT_DATA};
        ProcessLimit as{CvLimit::LIMIT_AS};
        ProcessLimit nproc{CvLimit::LIMIT_NPROC};
        ProcessLimit memlock{CvLimit::LIMIT_MEMLOCK};
        ProcessLimit locks{CvLimit::LIMIT_LOCKS};
        ProcessLimit nofile{CvLimit::LIMIT_NOFILE};
        ProcessLimit file{CvLimit::LIMIT_FILE};
        ProcessLimit rss{CvLimit::LIMIT_RSS};
        ProcessLimit stack{CvLimit::LIMIT_STACK};
    };
    const ProcessLimits& processLimits() const { return _process_limits.read(); }
    ProcessLimits& processLimitsForWrite() { return _process_limits.write(); }
    bool hasProcessLimits() const { return static_cast<bool>(_process_limits); }

    // The values few steps set: the checkpoint interval and time limit, the
    // step's CPU limit, the Quazel block's size and shape (only a step for a
    // Quazel machine asks for one), what a user handed over with the step
    // and the further counts. They live in a part made on the first write of
    // a value other than the default, as the process limits do; until then
    // every step reads the shared default.
    struct RareValues {
        CvLimit ckptTimeLimit{CvLimit::LIMIT_CKPT_TIME};
        CvLimit stepCpuLimit{CvLimit::LIMIT_TASK_CPU};
        int ckptInterval = 0;
        int qzSize = 0;
        Shape5D qzShape;
        UserSpecifiedStepData userSpecifiedStepData;
        int further_count_1 = 0;
        int further_count_2 = 0;
        int further_count_3 = 0;
        int further_count_4 = 0;
        int further_count_5 = 0;
    };
    const RareValues& rareValues() const { return _rare_values.read(); }
    RareValues& rareValuesForWrite() { return _rare_values.write(); }
    bool hasRareValues() const { return static_cast<bool>(_rare_values); }
    int ckptInterval() const { return rareValues().ckptInterval; }
    void setCkptInterval(int interval);
    int qzSize() const { return rareValues().qzSize; }
    void setQzSize(int size);
    const Shape5D& qzShape() const { return rareValues().qzShape; }
    Shape5D& qzShapeForWrite() { return rareValuesForWrite().qzShape; }
    void setQzShape(const Shape5D& shape);
    const CvLimit& ckptTimeLimit() const { return rareValues().ckptTimeLimit; }
    CvLimit& ckptTimeLimitForWrite() { return rareValuesForWrite().ckptTimeLimit; }
    const CvLimit& stepCpuLimit() const { return rareValues().stepCpuLimit; }
    CvLimit& stepCpuLimitForWrite() { return rareValuesForWrite().stepCpuLimit; }

    // The fields are ordered by alignment, so that a step's record leaves
    // little padding: the first int fills the base's tail, then the texts,
    // the 8-byte values, the limits kept in the record (packed, 17 bytes
    // each), the 4-byte values and the parts made on first write.
    int checkpoint = CHECKPOINT_NO;
    string jobClass;
    string errorFile;
    string initialDir;
    string group;
    string outputFile;
    EnvRef envRef;
    long imageSize = 0;  // KB
    long start_date = 0;
    long disk = 0;  // KB
    CvLimit wallClockLimit{CvLimit::LIMIT_WALL_CLOCK};
    CvLimit wallClockLimitSubmitted{CvLimit::LIMIT_WALL_CLOCK};
    int ckptExecDirSrc = CKPT_DIR_NOT_SET;
    int largePage = CV_LARGE_PAGE_NONE;
    int hold = NO_HOLD;
    int notification = NOTIFY_NEVER;
    int userPriority = 50;
    int machine_order = MACHINE_ORDER_MACHPRIO;
    // Read only when the blocking kind is neither unspecified nor unlimited.
    int blocking = 0;
    int blockingKind = BLOCKING_UNSPECIFIED;
    int flags = STEPVARS_FLAG_QZ_ROTATE;
    int smtRequired = SMT_AS_IS;

private:
    void setRareText(string RareTexts::*text, const string& value);

    MadeOnWrite<RareTexts> _rare_texts;
    MadeOnWrite<ProcessLimits> _process_limits;
    MadeOnWrite<RareValues> _rare_values;
};

#endif
