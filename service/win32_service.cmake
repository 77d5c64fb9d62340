# The service-control module of trqlogd.exe (Windows only): registering,
# removing and running under the service control manager, and the services
# file's entry that the installer adds. Its own library, so that the test
# service program runs the same code.
add_library(trqlogd_winsvc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/win32_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services_file_edit.cpp)
target_include_directories(trqlogd_winsvc PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(trqlogd_winsvc PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(trqlogd_winsvc PRIVATE trqcommon_static trq_warnings shell32 PUBLIC advapi32)
