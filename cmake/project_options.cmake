# Compiler flags shared by every target of the project.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(WARNINGS_AS_ERRORS)
    target_compile_options(project_warnings INTERFACE -Werror)
endif()

# Asio with coroutines does not need the deprecated interfaces; keep Boost quiet and lean.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME
                        BOOST_BEAST_USE_STD_STRING_VIEW)

if(VEKHOST_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(VEKHOST_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

if(VEKHOST_FUZZ)
    # Coverage for libFuzzer everywhere; the targets link -fsanitize=fuzzer themselves. clang 14
    # cannot emit the function-type check in coroutines ("Cannot represent a difference across
    # sections"), so that one check is off.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# Asio, Beast and Boost.JSON cost ~20 s per translation unit: they are precompiled once for the
# whole project, and every target whose sources include them reuses that header. The compiler
# uses it only where the flags that shape it match (-Wpedantic does, through a feature macro; a
# library's macros do when the header mentions them): every such target links project_warnings,
# and fmt stays out because only some targets define FMT_SHARED. Check with -Winvalid-pch.
add_library(vekhost_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(vekhost_pch PRIVATE Boost::headers Boost::json project_warnings)
target_precompile_headers(vekhost_pch PRIVATE
    <boost/asio.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/channel.hpp>
    <boost/json.hpp>)

function(vekhost_heavy_pch target)
    target_precompile_headers(${target} REUSE_FROM vekhost_pch)
endfunction()

# One unit-test executable per library: vekhost_unit_tests(<lib> sources...)
function(vekhost_unit_tests lib)
    add_executable(${lib}_tests ${ARGN})
    target_link_libraries(${lib}_tests PRIVATE ${lib} test_support GTest::gmock_main project_warnings)
    gtest_discover_tests(${lib}_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()
