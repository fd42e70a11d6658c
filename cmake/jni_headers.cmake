# The JDK's jni.h for builds without the NDK (the NDK's sysroot has its own).
# JAVA_HOME comes from the cache, the environment, or the real path of javac.
if(NOT JAVA_HOME)
  if(DEFINED ENV{JAVA_HOME})
    set(JAVA_HOME "$ENV{JAVA_HOME}")
  else()
    find_program(BRENVIK_JAVAC javac NO_CMAKE_FIND_ROOT_PATH)
    if(BRENVIK_JAVAC)
      file(REAL_PATH "${BRENVIK_JAVAC}" _javac)
      cmake_path(GET _javac PARENT_PATH _bin)
      cmake_path(GET _bin PARENT_PATH _home)
      set(JAVA_HOME "${_home}")
    endif()
  endif()
  set(JAVA_HOME "${JAVA_HOME}" CACHE PATH "JDK whose jni.h the library compiles against")
endif()

find_path(BRENVIK_JNI_INCLUDE_DIR jni.h HINTS "${JAVA_HOME}/include" NO_CMAKE_FIND_ROOT_PATH)
find_path(BRENVIK_JNI_MD_INCLUDE_DIR jni_md.h HINTS "${JAVA_HOME}/include/linux"
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT BRENVIK_JNI_INCLUDE_DIR OR NOT BRENVIK_JNI_MD_INCLUDE_DIR)
  message(FATAL_ERROR "jni.h not found: install a JDK or set JAVA_HOME")
endif()

add_library(brenvik_jni_headers INTERFACE)
target_include_directories(brenvik_jni_headers SYSTEM INTERFACE
  "${BRENVIK_JNI_INCLUDE_DIR}" "${BRENVIK_JNI_MD_INCLUDE_DIR}")
