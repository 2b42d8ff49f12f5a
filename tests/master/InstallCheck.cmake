# Installs the build into a fresh prefix and checks that every daemon the
# master starts, the starter, the schedd's monitor runner and the startd's
# starter spawner (which the schedd and the startd find beside themselves)
# and the master itself are under <prefix>/sbin, where the etc/
# configuration names them, and that the configurator is there too,
# set-user-id.
#   cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -P InstallCheck.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(program Corv_master Corv_negotiator Corv_schedd Corv_schedd_monitor Corv_startd Corv_startd_spawner Corv_starter
        Corv_configurator)
  if(NOT EXISTS ${PREFIX}/sbin/${program})
    message(FATAL_ERROR "${program} is not installed under ${PREFIX}/sbin")
  endif()
endforeach()
# The configurator runs set-user-id root (owned by root when installed as root).
execute_process(COMMAND stat -c %a ${PREFIX}/sbin/Corv_configurator OUTPUT_VARIABLE mode
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "4755")
  message(FATAL_ERROR "Corv_configurator is installed with mode ${mode}, not 4755 (set-user-id)")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/../../etc/Corv_config config)
foreach(keyword MASTER NEGOTIATOR SCHEDD STARTD STARTER)
  string(REGEX MATCH "\n${keyword} *= */usr/local/sbin/[A-Za-z_]+" line "${config}")
  if(line STREQUAL "")
    message(FATAL_ERROR "etc/Corv_config does not name ${keyword} under /usr/local/sbin")
  endif()
  string(REGEX REPLACE ".*/usr/local/sbin/" "" program "${line}")
  if(NOT EXISTS ${PREFIX}/sbin/${program})
    message(FATAL_ERROR "etc/Corv_config names ${keyword} = /usr/local/sbin/${program}, which is not installed")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
