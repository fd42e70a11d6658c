package com.korvath.brenvik;

import android.graphics.Bitmap;

/**
 * A class spelling the names the library has always published
 * (Java_com_korvath_brenvik_Vuzir_1ovuve_*): the test calls it to show that
 * those aliases bind too. No app declares it.
 */
public class Vuzir_ovuve {
  static {
    System.loadLibrary("brenvik");
  }

  public native void convertirGrises(Bitmap source, Bitmap destination);

  public native void convertirSepia(Bitmap source, Bitmap destination);

  public native void convertirMarco(Bitmap source, Bitmap destination);
}
