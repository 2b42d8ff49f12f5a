#ifndef CM_CLASSREC_H
#define CM_CLASSREC_H

// The central manager's record of one job class. The name comes first: the
// class path is keyed by it.
class ClassRec {
public:
    // Values of flags.
    enum Flag : int { FLAG_STANZA_MARK = 1, RESCAN_NEEDED = 2 };

    explicit ClassRec(const char* class_name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    // Marks the class for rescan by the next negotiation.
    void rescan_class() { flags |= RESCAN_NEEDED; }

    char* name;
    int flags = 0;
    int max_steps_running = -1;
    int max_top_dogs = -1;
    int max_total_tasks = -1;
};

// Ordering of cm::classpath: the record's name against a C-string key.
int class_name_compare(void* record, void* name);

#endif
