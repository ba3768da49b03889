# The node and npm that build the front end and run the window tests: at least the version that
# ui/package.json's "engines" names. scripts/setup brings one into build/node when the machine's is
# older; that one is looked at first. Searched on every configure, so a build folder made before
# build/node existed picks it up.
file(READ ${PROJECT_SOURCE_DIR}/ui/package.json korvanel_ui_package)
string(JSON korvanel_node_engine GET "${korvanel_ui_package}" engines node)
string(REGEX REPLACE "^>= *" "" KORVANEL_NODE_MIN "${korvanel_node_engine}")
set(korvanel_brought_node ${PROJECT_SOURCE_DIR}/build/node/node_modules/.bin)

function(korvanel_node_is_recent result candidate)
  execute_process(COMMAND ${candidate} --version OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX REPLACE "^v" "" version "${version}")
  if(NOT rc EQUAL 0 OR version VERSION_LESS KORVANEL_NODE_MIN)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Earlier configures cached what they found; that choice is made afresh.
unset(KORVANEL_NODE CACHE)
unset(KORVANEL_NPM CACHE)
find_program(KORVANEL_NODE node HINTS ${korvanel_brought_node} NO_CACHE
             VALIDATOR korvanel_node_is_recent)
if(NOT KORVANEL_NODE)
  message(FATAL_ERROR "The front end needs node ${KORVANEL_NODE_MIN} or later, and none was "
                      "found: run scripts/setup, which brings one into build/node.")
endif()
get_filename_component(KORVANEL_NODE_DIR ${KORVANEL_NODE} DIRECTORY)
find_program(KORVANEL_NPM npm HINTS ${KORVANEL_NODE_DIR} NO_CACHE REQUIRED)
# npm and the tools it starts find node through PATH: the front-end steps run with this one first.
set(KORVANEL_NODE_ENV ${CMAKE_COMMAND} -E env "PATH=${KORVANEL_NODE_DIR}:$ENV{PATH}")
message(STATUS "Front end: ${KORVANEL_NODE} (node ${KORVANEL_NODE_MIN} or later) and ${KORVANEL_NPM}")
