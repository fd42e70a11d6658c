package com.korvath.brenvik;

import android.graphics.Bitmap;

/**
 * The native methods of libbrenvik.so. Copy this file into the app as
 * {@code src/main/java/com/korvath/brenvik/Vuduv_oduze.java}: the library's
 * exports are named after this package, class and these methods, so none of
 * them may change (and R8 must keep them: see the library's proguard.txt).
 *
 * <p>Each method writes a converted copy of {@code source} into
 * {@code destination}. Both are {@code Bitmap.Config.ARGB_8888}; the
 * destination is mutable and at least as wide and as high as the source, and
 * may be the source itself. The methods return nothing and throw nothing: a
 * refused or failed call leaves the destination untouched and says why in the
 * log, under the tag {@code rezuvavevu}.
 */
public class Vuduv_oduze {
  static {
    System.loadLibrary("brenvik");
  }

  /** Gray: each colour byte becomes the integer average of the three. */
  public native void convertirGrises(Bitmap source, Bitmap destination);

  /** Sepia: the classic 3 x 3 sepia matrix, clamped at 255. */
  public native void convertirSepia(Bitmap source, Bitmap destination);

  /** A black frame: the colour of a band along the four edges set to black. */
  public native void convertirMarco(Bitmap source, Bitmap destination);
}
