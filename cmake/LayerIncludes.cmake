# Fails when a file includes a header of a folder that is neither its own nor
# one of the folders it may build on. Run by ctest:
#   cmake -DROOT=<source dir> -P LayerIncludes.cmake
cmake_minimum_required(VERSION 3.25)

# The layers bottom up, each with what lies below it; the stand-ins apart.
set(uses_support "")
set(uses_npapi "")
set(uses_ranges support)
set(uses_AsyncStringMsgQueue support)
set(uses_comm support)
set(uses_pdfx support comm)
set(uses_plugin support npapi ranges AsyncStringMsgQueue comm pdfx)
set(uses_host npapi)
set(uses_viewer "")
set(folders support npapi ranges AsyncStringMsgQueue comm pdfx plugin host viewer)

# A folder's tests use the folder, what it builds on and the shared fixtures;
# the plug-in's also the stand-in browser; the fixtures drive the stand-in
# viewer.
foreach(dir IN LISTS folders)
  set(uses_tests/${dir} ${dir} ${uses_${dir}} tests/fixtures)
endforeach()
list(APPEND uses_tests/plugin host)
set(uses_tests/fixtures viewer)

# Which folder each header belongs to.
foreach(dir IN LISTS folders ITEMS tests/fixtures)
  file(GLOB headers RELATIVE ${ROOT}/${dir} ${ROOT}/${dir}/*.h)
  foreach(header IN LISTS headers)
    set(home_${header} ${dir})
  endforeach()
endforeach()

set(faults 0)
foreach(dir IN LISTS folders ITEMS tests/fixtures)
  foreach(checked IN ITEMS ${dir} tests/${dir})
    if(NOT DEFINED uses_${checked} OR NOT IS_DIRECTORY ${ROOT}/${checked})
      continue()
    endif()
    file(GLOB sources ${ROOT}/${checked}/*.h ${ROOT}/${checked}/*.c ${ROOT}/${checked}/*.cpp)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" included "${line}")
        # A file beside the includer is its own.
        if(NOT included MATCHES "/" AND EXISTS ${ROOT}/${checked}/${included})
          continue()
        endif()
        get_filename_component(name ${included} NAME)
        set(home ${home_${name}})
        if(home AND NOT home STREQUAL checked AND NOT home IN_LIST uses_${checked})
          file(RELATIVE_PATH shown ${ROOT} ${source})
          message("${shown} includes ${home}/${name}, which ${checked} does not build on")
          math(EXPR faults "${faults} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) against the layers")
endif()
