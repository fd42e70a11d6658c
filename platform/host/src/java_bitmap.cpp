/*
 * Answers bitmap calls for Java objects by reading the scripted results from the object's own
 * fields and writing the call counters back to them. Each entry point first runs resolve, which
 * checks the object and looks up every field ID afresh, and goes on only when that succeeds. No
 * state is kept on the C++ side between calls, so Java test code sees the counters directly in the
 * bitmap. Failures come back as negative codes.
 */
#include "java_bitmap.h"

#include <cstdint>
#include <cstdio>

namespace host_platform {
namespace java {
namespace {

constexpr char kBitmapClass[] = "android/graphics/Bitmap";

// The fields of the Bitmap stand-in that the service reads and writes.
struct Fields {
  jfieldID width;
  jfieldID height;
  jfieldID row_bytes;
  jfieldID format;
  jfieldID flags;
  jfieldID pixels;
  jfieldID get_info_result;
  jfieldID lock_result;
  jfieldID get_info_count;
  jfieldID lock_count;
  jfieldID unlock_count;
  jfieldID locks_held;
  jfieldID unbalanced_unlocks;
};

struct FieldName {
  const char* name;
  const char* signature;
  // A pointer to member, so one loop in resolve can fill every slot of Fields from the table.
  jfieldID Fields::*id;
};

// A field added to Fields needs a row here too, or its ID stays unset after resolve. Name and
// signature must both match the Java declaration, since GetFieldID looks for the exact pair.
constexpr FieldName kFieldNames[] = {
    {"width", "I", &Fields::width},
    {"height", "I", &Fields::height},
    {"rowBytes", "I", &Fields::row_bytes},
    {"format", "I", &Fields::format},
    {"flags", "I", &Fields::flags},
    {"pixels", "Ljava/nio/ByteBuffer;", &Fields::pixels},
    {"getInfoResult", "I", &Fields::get_info_result},
    {"lockResult", "I", &Fields::lock_result},
    {"getInfoCount", "I", &Fields::get_info_count},
    {"lockCount", "I", &Fields::lock_count},
    {"unlockCount", "I", &Fields::unlock_count},
    {"locksHeld", "I", &Fields::locks_held},
    {"unbalancedUnlocks", "I", &Fields::unbalanced_unlocks},
};

// A lookup that raised an exception: the library makes no JNI calls and
// checks for none, so the service clears it and reports a failure code.
int failed_lookup(JNIEnv* env, const char* what) {
  // The clear has to come before further JNI work: with an exception pending, resolve could not go
  // on to call DeleteLocalRef or return cleanly to its caller.
  env->ExceptionClear();
  std::fprintf(stderr, "host bitmap service: %s not found in %s\n", what, kBitmapClass);
  return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
}

// Resolves `bitmap` as a Bitmap stand-in. Returns 0, or a failure code
// when it is null or of another class.
int resolve(JNIEnv* env, jobject bitmap, Fields& fields) {
  if (bitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jclass bitmap_class = env->FindClass(kBitmapClass);
  if (bitmap_class == nullptr) return failed_lookup(env, "class");
  int result = ANDROID_BITMAP_RESULT_SUCCESS;
  // Field IDs are valid only on instances of the class they came from, so the type is checked
  // before any field is touched.
  if (!env->IsInstanceOf(bitmap, bitmap_class)) {
    result = ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  } else {
    for (const FieldName& field : kFieldNames) {
      jfieldID id = env->GetFieldID(bitmap_class, field.name, field.signature);
      if (id == nullptr) {
        result = failed_lookup(env, field.name);
        break;
      }
      fields.*field.id = id;
    }
  }
  // Reached on success and on failure alike, which keeps repeated calls within one native frame
  // from piling up local references.
  env->DeleteLocalRef(bitmap_class);
  return result;
}

// A separate read and write, not an atomic step: two threads using the same bitmap could lose a
// count.
void increment(JNIEnv* env, jobject bitmap, jfieldID field, int by = 1) {
  env->SetIntField(bitmap, field, env->GetIntField(bitmap, field) + by);
}

}  // namespace

int get_info(JNIEnv* env, jobject bitmap, AndroidBitmapInfo* info) {
  // Left uninitialised here; its IDs may be used only after resolve has returned success.
  Fields fields;
  int result = resolve(env, bitmap, fields);
  if (result < 0) return result;
  if (info == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  // Counted before the scripted result is read, so a scripted failure still counts as a call.
  // lock_pixels differs: it counts only locks that succeed.
  increment(env, bitmap, fields.get_info_count);
  result = env->GetIntField(bitmap, fields.get_info_result);
  if (result < 0) return result;
  info->width = static_cast<uint32_t>(env->GetIntField(bitmap, fields.width));
  info->height = static_cast<uint32_t>(env->GetIntField(bitmap, fields.height));
  info->stride = static_cast<uint32_t>(env->GetIntField(bitmap, fields.row_bytes));
  info->format = env->GetIntField(bitmap, fields.format);
  info->flags = static_cast<uint32_t>(env->GetIntField(bitmap, fields.flags));
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

int lock_pixels(JNIEnv* env, jobject bitmap, void** address) {
  Fields fields;
  int result = resolve(env, bitmap, fields);
  if (result < 0) return result;
  result = env->GetIntField(bitmap, fields.lock_result);
  if (result < 0) return result;

  jobject buffer = env->GetObjectField(bitmap, fields.pixels);
  // GetDirectBufferAddress gives null for a buffer that is not direct, so a heap buffer ends in
  // the same failure as a missing one.
  void* pixels = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
  // Drops only the local reference. The bitmap's field still refers to the buffer, which is what
  // keeps the returned address valid.
  if (buffer != nullptr) env->DeleteLocalRef(buffer);
  // Leaves before the counters change, so a failed lock needs no matching unlock.
  if (pixels == nullptr) return ANDROID_BITMAP_RESULT_ALLOCATION_FAILED;

  increment(env, bitmap, fields.lock_count);
  increment(env, bitmap, fields.locks_held);
  if (address != nullptr) *address = pixels;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

int unlock_pixels(JNIEnv* env, jobject bitmap) {
  Fields fields;
  int result = resolve(env, bitmap, fields);
  if (result < 0) return result;
  increment(env, bitmap, fields.unlock_count);
  if (env->GetIntField(bitmap, fields.locks_held) > 0) {
    increment(env, bitmap, fields.locks_held, -1);
  } else {
    increment(env, bitmap, fields.unbalanced_unlocks);
  }
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

}  // namespace java
}  // namespace host_platform
