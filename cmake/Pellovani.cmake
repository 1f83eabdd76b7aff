include(GoogleTest)

# The layers, lowest first. A library may link (and so include) only libraries
# of its own layer or of the layers this table lets it sit on:
#   platform <- httpserver, upnp <- casting <- app <- app/ui
# Tests and benchmarks may reach any layer.
set(PELLOVANI_LAYER_platform "platform")
set(PELLOVANI_LAYER_httpserver "platform;httpserver")
set(PELLOVANI_LAYER_upnp "platform;upnp")
set(PELLOVANI_LAYER_casting "platform;httpserver;upnp;casting")
set(PELLOVANI_LAYER_app "platform;httpserver;upnp;casting;app")
set(PELLOVANI_LAYER_ui "platform;httpserver;upnp;casting;app;ui")

# The layer of a folder of the repository ("platform/net" -> platform).
function(pellovani_layer_of folder out)
  if(folder STREQUAL "app/ui")
    set(${out} ui PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*$" "" first "${folder}")
    set(${out} ${first} PARENT_SCOPE)
  endif()
endfunction()

# pellovani_library(NAME SOURCES... [LIBS ...]) : one static library per folder;
# headers are included by their path from the repository root.
#
# The library does not see the repository root: it gets an include tree of its
# own, build/include/NAME, holding links to the headers of its own folder and
# of the folders of the libraries it links (directly or through others), and
# nothing else. Including a header of a layer above, or of a library it does
# not link, therefore fails to compile; linking a library of a layer above
# fails at configure time. Libraries must be made before those that link them
# (the order of PELLOVANI_ALL_MODULES).
function(pellovani_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  pellovani_layer_of(${folder} layer)
  if(NOT DEFINED PELLOVANI_LAYER_${layer})
    message(FATAL_ERROR "${name}: the folder ${folder} belongs to no layer (cmake/Pellovani.cmake)")
  endif()

  set(folders ${folder})
  foreach(lib IN LISTS ARG_LIBS)
    if(TARGET ${lib})
      get_target_property(lib_folders ${lib} PELLOVANI_FOLDERS)
    else()
      set(lib_folders lib_folders-NOTFOUND)
    endif()
    if(NOT lib_folders)
      # Not one of ours, unless its name is that of one of our folders made later.
      foreach(module IN LISTS PELLOVANI_ALL_MODULES)
        string(REPLACE "/" "_" module_target "${module}")
        if(lib STREQUAL module_target)
          message(FATAL_ERROR "${name} links ${lib}, which is not made yet: "
            "a library must come after those it links in PELLOVANI_ALL_MODULES")
        endif()
      endforeach()
      continue()
    endif()
    get_target_property(lib_folder ${lib} PELLOVANI_FOLDER)
    pellovani_layer_of(${lib_folder} lib_layer)
    if(NOT lib_layer IN_LIST PELLOVANI_LAYER_${layer})
      message(FATAL_ERROR "Layering: ${name} (${folder}, layer ${layer}) may not link ${lib} "
        "(${lib_folder}, layer ${lib_layer}); ${layer} sits on: ${PELLOVANI_LAYER_${layer}}")
    endif()
    list(APPEND folders ${lib_folders})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set_target_properties(${name} PROPERTIES PELLOVANI_FOLDER ${folder} PELLOVANI_FOLDERS "${folders}")

  # The include tree, laid anew at each configure; new headers re-run it.
  set(tree ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${tree})
  foreach(visible IN LISTS folders)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${visible}/*.h ${PROJECT_SOURCE_DIR}/${visible}/*.hpp)
    file(MAKE_DIRECTORY ${tree}/${visible})
    foreach(header IN LISTS headers)
      get_filename_component(header_name ${header} NAME)
      file(CREATE_LINK ${header} ${tree}/${visible}/${header_name} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${name} PUBLIC ${tree})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# pellovani_test(NAME LABEL unit|integration|e2e SOURCES... LIBS... [TIMEOUT s])
# One GoogleTest executable; every test in it is registered with ctest under LABEL.
function(pellovani_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PELLOVANI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PELLOVANI_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PELLOVANI_RESOURCE_DIR="${PELLOVANI_RESOURCE_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
