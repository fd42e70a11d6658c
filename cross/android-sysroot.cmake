# An Android sysroot for building libbrenvik.so without the NDK, laid out as
# the NDK's is: the platform's headers under usr/include, and under
# usr/lib/<multiarch>/<api> link-only stand-ins of the platform libraries a
# library may need (platform/stubs/: libc, libm, libdl, liblog,
# libjnigraphics), with an empty libatomic.a beside them. The headers are
# AOSP's own as Debian packages them; nothing of the platform or the NDK is
# kept in the repository. Used by the stand-in NDK (cross/ndk/) and by
# cross/android-clang.cmake.
#
#   brenvik_android_sysroot(DIR COMPILER TARGET MULTIARCH API)
#
# makes DIR (again only when its inputs changed) with COMPILER, a clang++,
# for the clang target TARGET.

set(BRENVIK_ANDROID_STUBS_DIR "${CMAKE_CURRENT_LIST_DIR}/../platform/stubs")
get_filename_component(BRENVIK_ANDROID_STUBS_DIR "${BRENVIK_ANDROID_STUBS_DIR}" ABSOLUTE)
# Where Debian's android-* packages put AOSP's headers.
set(BRENVIK_AOSP_INCLUDE_DIR /usr/include/android CACHE PATH
    "AOSP's headers (android-platform-frameworks-native-headers, android-liblog-dev, android-libnativehelper-dev)")

function(brenvik_android_sysroot dir compiler target multiarch api)
  # sysroot path = Debian's file = the package that has it
  set(headers
    "usr/include/android/bitmap.h=android/bitmap.h=android-platform-frameworks-native-headers"
    "usr/include/android/log.h=android/log.h=android-liblog-dev"
    "usr/include/jni.h=nativehelper/jni.h=android-libnativehelper-dev")
  # library = its source
  set(libraries c=libc.cpp m=empty.cpp dl=empty.cpp log=log.cpp jnigraphics=bitmap.cpp)

  set(inputs "${compiler} ${target} ${api}")
  foreach(header IN LISTS headers)
    string(REPLACE "=" ";" header "${header}")
    list(GET header 1 file)
    list(GET header 2 package)
    if(NOT EXISTS "${BRENVIK_AOSP_INCLUDE_DIR}/${file}")
      message(FATAL_ERROR "${BRENVIK_AOSP_INCLUDE_DIR}/${file} not found: apt-get install ${package}")
    endif()
    file(SHA256 "${BRENVIK_AOSP_INCLUDE_DIR}/${file}" hash)
    string(APPEND inputs " ${hash}")
  endforeach()
  foreach(source libc.cpp empty.cpp log.cpp bitmap.cpp)
    file(SHA256 "${BRENVIK_ANDROID_STUBS_DIR}/${source}" hash)
    string(APPEND inputs " ${hash}")
  endforeach()
  string(SHA256 stamp "${inputs}")
  if(EXISTS "${dir}/stamp")
    file(READ "${dir}/stamp" made)
    if(made STREQUAL stamp)
      return()
    endif()
  endif()

  foreach(header IN LISTS headers)
    string(REPLACE "=" ";" header "${header}")
    list(GET header 0 path)
    list(GET header 1 file)
    configure_file("${BRENVIK_AOSP_INCLUDE_DIR}/${file}" "${dir}/${path}" COPYONLY)
  endforeach()

  set(libdir "${dir}/usr/lib/${multiarch}/${api}")
  file(MAKE_DIRECTORY "${libdir}")
  foreach(library IN LISTS libraries)
    string(REPLACE "=" ";" library "${library}")
    list(GET library 0 name)
    list(GET library 1 source)
    execute_process(
      COMMAND "${compiler}" "--target=${target}" "--sysroot=${dir}" -ffreestanding -fPIC
        -fno-exceptions -fno-rtti -Wall -Wextra -Werror
        -shared -nostdlib -fuse-ld=lld "-Wl,-soname,lib${name}.so"
        -o "${libdir}/lib${name}.so" "${BRENVIK_ANDROID_STUBS_DIR}/${source}"
      RESULT_VARIABLE failed
      ERROR_VARIABLE errors)
    if(failed)
      message(FATAL_ERROR "could not build the stand-in lib${name}.so for ${target}:\n${errors}")
    endif()
  endforeach()
  # An archive without members: the NDK's toolchain appends -latomic too.
  file(WRITE "${dir}/usr/lib/${multiarch}/libatomic.a" "!<arch>\n")
  file(WRITE "${dir}/stamp" "${stamp}")
endfunction()
