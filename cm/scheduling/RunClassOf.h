#ifndef CM_SCHEDULING_RUNCLASSOF_H
#define CM_SCHEDULING_RUNCLASSOF_H

#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"

// The record of the step's class on machine `m`: null for a step of no
// class and on a machine that keeps none for the class.
inline RunClassRec* runClassOf(cmMachine* m, cmStep* step) {
    if (!step->class_rec) return nullptr;
    auto it = m->runclasstree.find(step->class_rec->name);
    return it == m->runclasstree.end() ? nullptr : it->second.get();
}

#endif
