# Helpers that every target of the project is made with. Each records its
# target in the layer map (see diffzop_write_layer_map) and gives it the
# project's warnings, so a target made with them cannot miss either.
#
#   diffzop_layer(<name> SOURCES <files...> DEPS <targets...>)
#       one library of the layer stack; the "Layers" table of docs/development.md lists them
#   diffzop_library(<name> [KIND <kind>] SOURCES <files...> DEPS <targets...>)
#       any other library (test and benchmark helpers)
#   diffzop_program(<name> [INSTALL] [KIND <kind>] SOURCES <files...> DEPS <targets...>)
#       an executable; INSTALL puts it into the programs' folder of the
#       installation and the package, with a link to it in bin/
#
# SOURCES name every file of the target, headers included, relative to the
# folder of the calling CMakeLists.txt. No globs: a file that is in no list is
# reported by the layer check instead of being left out silently.

include_guard(GLOBAL)
include(GNUInstallDirs)

# The programs' own folder under the prefix: they find the vendor tools'
# dev_proc/ folders and format_up_bin beside themselves, and bin/ takes no
# folders, so they live here and bin/ holds links to them. A program run
# through its link still finds its folder: it locates itself by
# /proc/self/exe, which names the real file.
# Installed folders are 0755 whatever the umask of the one who installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(DIFFZOP_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_LIBEXECDIR}/diffzop CACHE STRING
  "Folder under the prefix that holds the programs and their vendor tool folders")

# Warnings belong to the project's own targets only, never to the libraries
# and test frameworks they are built against.
function(diffzop_warnings name)
  target_compile_options(${name} PRIVATE -Wall -Wextra $<$<BOOL:${DIFFZOP_WERROR}>:-Werror>)
  # GCC 12 at -O3 reports overlaps inside std::string's inlined copies that
  # cannot happen (-Wrestrict on operator+ and insert); later GCCs do not.
  target_compile_options(${name} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endfunction()

# The project version, for the programs' --version: every target made with the
# helpers below gets it, so a --version answered inside a layer needs nothing more.
function(diffzop_version_definition name)
  target_compile_definitions(${name} PRIVATE DIFFZOP_VERSION="${PROJECT_VERSION}")
endfunction()

# Records a target made by other means (kind: layer, support, program, test,
# bench, fuzz) in the layer map.
function(diffzop_register name kind)
  set_property(TARGET ${name} PROPERTY DIFFZOP_KIND ${kind})
  set_property(GLOBAL APPEND PROPERTY DIFFZOP_TARGETS ${name})
endfunction()

function(diffzop_library name)
  cmake_parse_arguments(L "" "KIND" "SOURCES;DEPS" ${ARGN})
  if(NOT L_KIND)
    set(L_KIND support)
  endif()
  set(compiled ${L_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cc|cpp)$")
  if(compiled)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    diffzop_warnings(${name})
    diffzop_version_definition(${name})
  else()
    # Headers only: an interface library that still owns its headers.
    add_library(${name} INTERFACE ${L_SOURCES})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
  diffzop_register(${name} ${L_KIND})
endfunction()

function(diffzop_layer name)
  diffzop_library(${name} KIND layer ${ARGN})
endfunction()

function(diffzop_program name)
  cmake_parse_arguments(P "INSTALL" "KIND" "SOURCES;DEPS" ${ARGN})
  if(NOT P_KIND)
    set(P_KIND program)
  endif()
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  diffzop_warnings(${name})
  diffzop_version_definition(${name})
  diffzop_register(${name} ${P_KIND})
  if(P_INSTALL)
    diffzop_install_program(${name})
  endif()
endfunction()

# Installs a program into the programs' folder and links bin/<name> to it.
# The link is relative (../libexec/diffzop/<name>), so the installation can be
# moved or unpacked anywhere and still work; it is made at install time,
# under DESTDIR and the prefix that cmake --install or cpack uses.
function(diffzop_install_program name)
  install(TARGETS ${name} RUNTIME DESTINATION ${DIFFZOP_INSTALL_PROGRAMDIR})
  install(CODE "
    set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(RELATIVE_PATH _to \"\${_root}/${CMAKE_INSTALL_BINDIR}\" \"\${_root}/${DIFFZOP_INSTALL_PROGRAMDIR}/${name}\")
    file(MAKE_DIRECTORY \"\${_root}/${CMAKE_INSTALL_BINDIR}\")
    message(STATUS \"Installing: \${_root}/${CMAKE_INSTALL_BINDIR}/${name} -> \${_to}\")
    file(CREATE_LINK \"\${_to}\" \"\${_root}/${CMAKE_INSTALL_BINDIR}/${name}\" SYMBOLIC)
  ")
  set_property(GLOBAL APPEND PROPERTY DIFFZOP_INSTALLED_PROGRAMS ${name})
endfunction()

# Writes every registered target, its files and the registered targets it
# links, one line each:  <kind> <name> : <deps...> : <files...>
# Call it last, once every target and link is known.
function(diffzop_write_layer_map file)
  get_property(targets GLOBAL PROPERTY DIFFZOP_TARGETS)
  set(out "# Written by CMake from the project's targets; read by tools/check_layers.py.\n")
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} DIFFZOP_KIND)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(files)
    foreach(s IN LISTS srcs)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${s})
      list(APPEND files ${rel})
    endforeach()
    set(links)
    foreach(p LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(l ${t} ${p})
      if(l)
        list(APPEND links ${l})
      endif()
    endforeach()
    set(deps)
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l IN_LIST targets)
        list(APPEND deps ${l})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    list(JOIN deps " " deps)
    list(JOIN files " " files)
    string(APPEND out "${kind} ${t} : ${deps} : ${files}\n")
  endforeach()
  file(WRITE ${file} "${out}")
endfunction()
