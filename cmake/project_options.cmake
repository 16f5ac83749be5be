# Settings every target links privately: language level, warnings, sanitizers.
option(FLOWSCRIBE_WERROR "Treat compiler warnings as errors" OFF)
set(FLOWSCRIBE_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")

add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
set_target_properties(project_options PROPERTIES INTERFACE_CXX_EXTENSIONS OFF)
target_compile_options(project_options INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wformat=2)
if(FLOWSCRIBE_WERROR)
    target_compile_options(project_options INTERFACE -Werror)
endif()
target_compile_definitions(project_options INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(FLOWSCRIBE_SANITIZE)
    target_compile_options(project_options INTERFACE
        -fsanitize=${FLOWSCRIBE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(project_options INTERFACE -fsanitize=${FLOWSCRIBE_SANITIZE})
endif()
set(CMAKE_CXX_EXTENSIONS OFF)
