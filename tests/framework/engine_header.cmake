# The public engine interface header and the host interface header compile
# together as C and as C++, and give the same callback types whether or not
# the framework's headers are on the include path (the build fails
# otherwise).
add_library(engine_header_alone_c OBJECT ${CMAKE_CURRENT_LIST_DIR}/engine_header_alone.c)
target_compile_options(engine_header_alone_c PRIVATE -std=c11 -Werror)
add_library(engine_header_alone_cxx OBJECT ${CMAKE_CURRENT_LIST_DIR}/engine_header_alone.cpp)
add_library(engine_header_framework_cxx OBJECT ${CMAKE_CURRENT_LIST_DIR}/engine_header_alone.cpp)
foreach(_t engine_header_alone_c engine_header_alone_cxx engine_header_framework_cxx)
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endforeach()
target_include_directories(engine_header_framework_cxx PRIVATE ${CMAKE_SOURCE_DIR}/framework)
