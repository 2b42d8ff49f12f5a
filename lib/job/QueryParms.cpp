#include "job/QueryParms.h"

QueryParms::QueryParms(CmdType kind)
    : CmdParms(kind),
      class_list(0, 5),
      group_list(0, 5),
      host_list(0, 5),
      job_list(0, 5),
      step_list(0, 5),
      user_list(0, 5),
      proc_list(0, 5),
      reservation_list(0, 5),
      block_list(0, 5),
      midplane_list(0, 5),
      etag_list(0, 5),
      field_list(0, 5) {}
