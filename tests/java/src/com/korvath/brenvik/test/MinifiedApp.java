package com.korvath.brenvik.test;

import android.graphics.Bitmap;
import com.korvath.brenvik.Vuduv_oduze;
import java.util.Arrays;

/**
 * An app's use of the library, for ProGuard to minify as R8 minifies an app's
 * release build: each method once, on a one-pixel picture whose result is
 * known. A method that no longer binds throws UnsatisfiedLinkError; a wrong
 * pixel exits non-zero.
 */
public final class MinifiedApp {
  private MinifiedApp() {}

  public static void main(String[] args) {
    Vuduv_oduze filters = new Vuduv_oduze();
    boolean ok = true;
    Bitmap source = new Bitmap(1, 1);
    source.setRgba(0, 0, 255, 0, 0, 10);

    Bitmap gray = new Bitmap(1, 1);
    filters.convertirGrises(source, gray);
    ok &= expect("convertirGrises", gray, 85, 85, 85, 10);

    Bitmap sepia = new Bitmap(1, 1);
    filters.convertirSepia(source, sepia);
    ok &= expect("convertirSepia", sepia, 100, 88, 69, 10);

    // A one-pixel picture is all frame.
    Bitmap framed = new Bitmap(1, 1);
    filters.convertirMarco(source, framed);
    ok &= expect("convertirMarco", framed, 0, 0, 0, 10);

    if (!ok) System.exit(1);
    System.out.println("the minified app's three calls bound and converted");
  }

  private static boolean expect(String method, Bitmap result, int... rgba) {
    int[] got = result.rgba(0, 0);
    if (Arrays.equals(got, rgba)) return true;
    System.out.println(method + ": " + Arrays.toString(got) + ", expected " + Arrays.toString(rgba));
    return false;
  }
}
