package com.korvath.brenvik;

import android.graphics.Bitmap;

/**
 * The native methods as the app declares them. Each writes a converted copy
 * of {@code source} into {@code destination}; failures are only logged.
 */
public class Vuduv_oduze {
  static {
    System.loadLibrary("brenvik");
  }

  public native void convertirGrises(Bitmap source, Bitmap destination);

  public native void convertirSepia(Bitmap source, Bitmap destination);

  public native void convertirMarco(Bitmap source, Bitmap destination);
}
