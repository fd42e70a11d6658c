// Test-only JNI library: hands the host log's lines to the Java test. It is
// loaded beside libbrenvik.so and shares its liblog.so, so it sees the lines
// the library wrote; libbrenvik.so itself knows nothing of it.
#include <host_platform/log.h>
#include <jni.h>

#include <vector>

extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_korvath_brenvik_test_HostLog_lines(JNIEnv* env, jclass) {
  const std::vector<host_platform::LogLine> lines = host_platform::log_lines();
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return nullptr;
  jobjectArray array =
      env->NewObjectArray(static_cast<jsize>(lines.size()), string_class, nullptr);
  env->DeleteLocalRef(string_class);
  if (array == nullptr) return nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The library's lines are ASCII, which is valid modified UTF-8.
    jstring text = env->NewStringUTF(host_platform::brief(lines[i]).c_str());
    if (text == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
    env->DeleteLocalRef(text);
  }
  return array;
}

extern "C" JNIEXPORT void JNICALL Java_com_korvath_brenvik_test_HostLog_clear(JNIEnv*, jclass) {
  host_platform::clear_log();
}
