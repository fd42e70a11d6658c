package com.korvath.brenvik.test;

/**
 * The host log (liblog.so) as Java sees it, through a test-only JNI library
 * that shares the log with libbrenvik.so in this process.
 */
final class HostLog {
  static {
    System.loadLibrary("brenvik_host_log_jni");
  }

  private HostLog() {}

  /** Every line written since the last clear, in logcat's brief form ("I/tag: text"). */
  static native String[] lines();

  static native void clear();
}
