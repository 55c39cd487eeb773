# Compiles one-line probes against a layer's include tree: a header of the layer itself or of a
# folder below it must compile, a header of a folder above it must not. Run by ctest with
#   -DCXX=<compiler> -DLAYERS=<build>/layers -DSRC=<src folder> -DWORK=<scratch folder>
set(allowed
  "io_fits|core/io/frame/MyGlobal.h"
  "io|core/io/fits/FITSLibrary.h"
  "combine_engine|core/combine/read/StripPlan.h"
  "run|core/combine/engine/StackingEngine.h")
set(refused
  "base|core/io/frame/MyGlobal.h"
  "io_frame|core/io/IOGraphics.h"
  "io_fits|core/io/tiff/TIFformat.h"
  "io|core/combine/read/StripPlan.h"
  "io|core/run/StackingRun.h"
  "write|core/combine/engine/StackingEngine.h"
  "stats|core/io/IOGraphics.h"
  "align|core/combine/read/StripReader.h"
  "combine_engine|core/run/StackingRun.h"
  "normalise|core/run/OutputPaths.h")

file(MAKE_DIRECTORY ${WORK})
set(failures "")
function(probe layer header expectOk)
  string(MAKE_C_IDENTIFIER "${layer}_${header}" id)
  set(source ${WORK}/${id}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  if(NOT IS_DIRECTORY ${LAYERS}/${layer})
    set(failures "${failures}\n  no layer ${layer} under ${LAYERS}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${LAYERS}/${layer} ${source}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(expectOk AND NOT status EQUAL 0)
    set(failures "${failures}\n  ${layer} cannot include ${header}" PARENT_SCOPE)
  elseif(NOT expectOk AND status EQUAL 0)
    set(failures "${failures}\n  ${layer} includes ${header}, a folder above it" PARENT_SCOPE)
  endif()
endfunction()

foreach(pair ${allowed})
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 layer)
  list(GET parts 1 header)
  probe(${layer} ${header} TRUE)
endforeach()
foreach(pair ${refused})
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 layer)
  list(GET parts 1 header)
  probe(${layer} ${header} FALSE)
endforeach()
if(failures)
  message(FATAL_ERROR "Layering:${failures}")
endif()
