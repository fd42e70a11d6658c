package com.korvath.brenvik.test;

import android.graphics.Bitmap;
import com.korvath.brenvik.Vuduv_oduze;
import com.korvath.brenvik.Vuzir_ovuve;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The library as the Java runtime sees it: each native method of
 * com.korvath.brenvik.Vuduv_oduze is bound by the JVM, called with real Java
 * bitmaps and checked by its pixels, its log lines and its locks.
 *
 * <p>Run under {@code -Xcheck:jni}. A native method that returned with a
 * Java exception pending would throw it here, so "returns normally" also
 * means "left no exception pending". Exits non-zero if any case fails.
 */
public final class JavaBindingTest {
  private static final String INFO = "I/rezuvavevu: ";
  private static final String ERROR = "E/rezuvavevu: ";
  private static final byte UNTOUCHED = (byte) 0xa5;

  interface Native {
    void call(Bitmap source, Bitmap destination);
  }

  /** The three methods of the app's class, called through the JVM. */
  enum Method {
    GRISES("convertirGrises", new Vuduv_oduze()::convertirGrises),
    SEPIA("convertirSepia", new Vuduv_oduze()::convertirSepia),
    MARCO("convertirMarco", new Vuduv_oduze()::convertirMarco);

    final String name;
    final Native call;

    Method(String name, Native call) {
      this.name = name;
      this.call = call;
    }
  }

  /** Failures reported per case; the rest are only counted. */
  private static final int REPORTED_PER_CASE = 12;

  private static final List<String> failures = new ArrayList<>();
  private static String currentCase;
  private static int failuresInCase;

  public static void main(String[] args) {
    run("each method binds under Vuduv_oduze and runs the whole sequence", JavaBindingTest::binding);
    run("the published Vuzir_ovuve names bind too", JavaBindingTest::aliases);
    run("gray: integer average, alpha kept, padded strides", JavaBindingTest::gray);
    run("sepia: table rows, padded strides", JavaBindingTest::sepia);
    run("sepia in place: one Java bitmap as source and destination", JavaBindingTest::sepiaInPlace);
    run("frame: asymmetric band over several sizes", JavaBindingTest::frame);
    run("failure paths: logged, destination untouched, locks balanced", JavaBindingTest::failurePaths);

    if (failures.isEmpty()) {
      System.out.println("all cases passed");
      return;
    }
    System.out.println("failures:");
    for (String failure : failures) System.out.println("  " + failure);
    System.exit(1);
  }

  private static void run(String name, Runnable body) {
    currentCase = name;
    failuresInCase = 0;
    HostLog.clear();
    try {
      body.run();
    } catch (Throwable thrown) {
      fail("threw " + thrown);
    }
    if (failuresInCase > REPORTED_PER_CASE) {
      failures.add(name + ": and " + (failuresInCase - REPORTED_PER_CASE) + " more");
    }
    System.out.println((failuresInCase == 0 ? "PASS " : "FAIL ") + name);
  }

  // --- cases -------------------------------------------------------------

  private static void binding() {
    for (Method method : Method.values()) {
      Bitmap source = new Bitmap(2, 1, 12);
      source.setFlags(2);
      source.setRgba(0, 0, 10, 20, 31, 77);
      source.setRgba(1, 0, 10, 20, 31, 77);
      Bitmap destination = new Bitmap(3, 2);
      HostLog.clear();
      try {
        method.call.call(source, destination);
      } catch (UnsatisfiedLinkError unbound) {
        fail(method.name + " does not bind: " + unbound);
        continue;
      }
      expectLog(method.name,
          INFO + method.name,
          INFO + "imagen color :: ancho 2;alto 1;avance 12;formato 1;flags 2",
          INFO + "imagen color :: ancho 3;alto 2;avance 12;formato 1;flags 0",
          INFO + "unlocking pixels");
      expectLocks(method.name + " source", source, 1, 1);
      expectLocks(method.name + " destination", destination, 1, 1);
      // A 2 x 1 picture is all frame, so every method writes alpha 77.
      expect(method.name + " wrote the destination", 77, destination.rgba(1, 0)[3]);
    }
  }

  private static void aliases() {
    Vuzir_ovuve published = new Vuzir_ovuve();
    Native[] calls = {
      published::convertirGrises, published::convertirSepia, published::convertirMarco
    };
    for (int i = 0; i < calls.length; ++i) {
      String name = Method.values()[i].name;
      Bitmap source = new Bitmap(1, 1);
      Bitmap destination = new Bitmap(1, 1);
      HostLog.clear();
      try {
        calls[i].call(source, destination);
      } catch (UnsatisfiedLinkError unbound) {
        fail("Vuzir_ovuve." + name + " does not bind: " + unbound);
        continue;
      }
      expect("Vuzir_ovuve." + name + " entry line", INFO + name, HostLog.lines()[0]);
    }
  }

  private static void gray() {
    int[][] cases = {
      // source r, g, b, alpha -> gray
      {10, 20, 31, 200, 20},
      {1, 1, 0, 7, 0},
      {2, 2, 1, 255, 1},
      {255, 255, 255, 0, 255},
      {0, 0, 0, 128, 0},
      {90, 90, 90, 1, 90},
    };
    int[][] table = new int[cases.length][];
    for (int i = 0; i < cases.length; ++i) {
      int[] c = cases[i];
      table[i] = new int[] {c[0], c[1], c[2], c[3], c[4], c[4], c[4]};
    }
    convertTable(Method.GRISES, table);
  }

  private static void sepia() {
    convertTable(Method.SEPIA, new int[][] {
      // source r, g, b, alpha -> r, g, b
      {0, 0, 0, 255, 0, 0, 0},
      {255, 255, 255, 255, 255, 255, 238},
      {255, 0, 0, 10, 100, 88, 69},
      {0, 255, 0, 20, 196, 174, 136},
      {0, 0, 255, 30, 48, 42, 33},
      {128, 128, 128, 0, 172, 153, 119},
      {4, 11, 21, 255, 14, 12, 9},
      {28, 2, 17, 255, 15, 14, 10},
      {65, 15, 10, 255, 38, 34, 27},
    });
  }

  private static void sepiaInPlace() {
    int[][] cases = {{255, 0, 0, 100, 88, 69}, {0, 255, 0, 196, 174, 136},
                     {128, 128, 128, 172, 153, 119}};
    Bitmap picture = new Bitmap(cases.length, 1, 4 * cases.length + 4);
    for (int x = 0; x < cases.length; ++x) {
      picture.setRgba(x, 0, cases[x][0], cases[x][1], cases[x][2], 40 + x);
    }
    Method.SEPIA.call.call(picture, picture);
    for (int x = 0; x < cases.length; ++x) {
      int[] c = cases[x];
      expect("pixel " + x, rgba(c[3], c[4], c[5], 40 + x), Arrays.toString(picture.rgba(x, 0)));
    }
    expectLocks("the shared bitmap", picture, 2, 2);
  }

  private static void frame() {
    int[][] sizes = {
      // width, height, pixels that keep their colour: (W - 21) x (H - 21)
      {100, 100, 79 * 79},
      {25, 23, 8},
      {22, 22, 1},
      {21, 40, 0},
      {40, 21, 0},
      {5, 5, 0},
    };
    for (int[] size : sizes) {
      int width = size[0];
      int height = size[1];
      String what = width + "x" + height;
      Bitmap source = new Bitmap(width, height, 4 * width + 20);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) source.setRgba(x, y, x + 1, y + 1, 200, (7 * x + y) & 0xff);
      }
      Bitmap destination = new Bitmap(width, height, 4 * width + 8);
      destination.fill(UNTOUCHED);
      Method.MARCO.call.call(source, destination);

      int kept = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          int[] got = destination.rgba(x, y);
          int alpha = (7 * x + y) & 0xff;
          if (got[3] != alpha) fail(what + " alpha at (" + x + ", " + y + ") is " + got[3]);
          if (got[0] == x + 1 && got[1] == y + 1 && got[2] == 200) {
            ++kept;
            if (x < 11 || x > width - 11 || y < 11 || y > height - 11) {
              fail(what + " (" + x + ", " + y + ") is in the band but kept its colour");
            }
          } else if (got[0] != 0 || got[1] != 0 || got[2] != 0) {
            fail(what + " (" + x + ", " + y + ") is neither copied nor black: "
                + Arrays.toString(got));
          }
        }
      }
      expect(what + " pixels that keep their colour", size[2], kept);
      expectPaddingUntouched(what, destination, width, height);
    }

    // The band's edges in a 100 x 100 picture: 11 pixels left and top,
    // 10 right and bottom.
    Bitmap source = new Bitmap(100, 100);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) source.setRgba(x, y, 9, 8, 7, 255);
    }
    Bitmap destination = new Bitmap(100, 100);
    Method.MARCO.call.call(source, destination);
    int[][] edges = {
      // x, y, 1 when the colour is kept
      {10, 50, 0}, {11, 50, 1}, {89, 50, 1}, {90, 50, 0},
      {50, 10, 0}, {50, 11, 1}, {50, 89, 1}, {50, 90, 0},
    };
    for (int[] edge : edges) {
      String expected = edge[2] == 1 ? rgba(9, 8, 7, 255) : rgba(0, 0, 0, 255);
      expect("100x100 at (" + edge[0] + ", " + edge[1] + ")", expected,
          Arrays.toString(destination.rgba(edge[0], edge[1])));
    }
  }

  interface Setup {
    void apply(Bitmap source, Bitmap destination);
  }

  private static void failurePaths() {
    final String srcInfo = INFO + "imagen color :: ancho 4;alto 3;avance 20;formato 1;flags 0";
    final String dstInfo = INFO + "imagen color :: ancho 5;alto 3;avance 24;formato 1;flags 0";
    final String unlocking = INFO + "unlocking pixels";
    final class Case {
      final String name;
      final Setup setup;
      final int[] locks;  // source locks, source unlocks, destination locks, destination unlocks
      final String[] log;  // after the entry line

      Case(String name, Setup setup, int[] locks, String... log) {
        this.name = name;
        this.setup = setup;
        this.locks = locks;
        this.log = log;
      }
    }
    int[] none = {0, 0, 0, 0};
    Case[] cases = {
      new Case("source description fails", (s, d) -> s.failGetInfo(-7), none,
          ERROR + "AndroidBitmap_getInfo() failed ! error=-7"),
      new Case("destination description fails", (s, d) -> d.failGetInfo(-1), none,
          ERROR + "AndroidBitmap_getInfo() failed ! error=-1"),
      new Case("source not RGBA_8888", (s, d) -> s.setFormat(Bitmap.FORMAT_RGB_565), none,
          srcInfo.replace("formato 1", "formato 4"), ERROR + "Bitmap no es formato RGBA_8888 !"),
      new Case("destination not RGBA_8888", (s, d) -> d.setFormat(Bitmap.FORMAT_RGB_565), none,
          srcInfo, dstInfo.replace("formato 1", "formato 4"),
          ERROR + "Bitmap no es formato RGBA_8888 !"),
      new Case("source lock fails", (s, d) -> s.failLock(-2), new int[] {0, 0, 1, 1},
          srcInfo, dstInfo, ERROR + "AndroidBitmap_lockPixels() failed ! error=-2", unlocking),
      new Case("destination lock fails", (s, d) -> d.failLock(-3), new int[] {1, 1, 0, 0},
          srcInfo, dstInfo, ERROR + "AndroidBitmap_lockPixels() fallo ! error=-3", unlocking),
    };
    for (Method method : Method.values()) {
      for (Case c : cases) {
        Bitmap source = filledSource(4, 3, 20);
        Bitmap destination = new Bitmap(5, 3, 24);
        destination.fill(UNTOUCHED);
        c.setup.apply(source, destination);
        byte[] before = destination.bytes();
        HostLog.clear();
        String what = method.name + ", " + c.name;
        method.call.call(source, destination);

        String[] log = new String[c.log.length + 1];
        log[0] = INFO + method.name;
        System.arraycopy(c.log, 0, log, 1, c.log.length);
        expectLog(what, log);
        expectUnchanged(what, before, destination);
        int[] locks = {source.lockCount(), source.unlockCount(), destination.lockCount(),
                       destination.unlockCount()};
        expect(what + ": locks and unlocks (source, destination)", Arrays.toString(c.locks),
            Arrays.toString(locks));
        expectBalanced(what, source, destination);
      }

      // Two refusals that only Java code can cause: a destination smaller
      // than the source, and no destination at all (the bitmap service
      // answers a null bitmap with ANDROID_BITMAP_RESULT_BAD_PARAMETER).
      Bitmap source = filledSource(4, 3, 20);
      Bitmap narrow = new Bitmap(3, 3);
      narrow.fill(UNTOUCHED);
      byte[] before = narrow.bytes();
      HostLog.clear();
      method.call.call(source, narrow);
      expectLog(method.name + ", destination smaller", INFO + method.name, srcInfo,
          INFO + "imagen color :: ancho 3;alto 3;avance 12;formato 1;flags 0",
          ERROR + "Bitmap destino menor que origen ! origen 4x3;destino 3x3");
      expectUnchanged(method.name + ", destination smaller", before, narrow);
      expect(method.name + ", destination smaller: locks", 0, source.lockCount() + narrow.lockCount());

      HostLog.clear();
      method.call.call(source, null);
      expectLog(method.name + ", null destination", INFO + method.name,
          ERROR + "AndroidBitmap_getInfo() failed ! error=-1");
      expect(method.name + ", null destination: source locks", 0, source.lockCount());
    }
  }

  // --- helpers -----------------------------------------------------------

  /**
   * Converts the pixels of {@code table} (rows of r, g, b, alpha, expected
   * r, g, b) laid out as row 0 of a two-row source, with row 1 holding the
   * same colours under other alphas, into a larger destination whose
   * stride differs from the source's; checks each pixel and every byte the
   * walk must not touch.
   */
  private static void convertTable(Method method, int[][] table) {
    int width = table.length;
    Bitmap source = new Bitmap(width, 2, 4 * width + 8);
    source.fill((byte) 0x5a);
    for (int x = 0; x < width; ++x) {
      int[] c = table[x];
      source.setRgba(x, 0, c[0], c[1], c[2], c[3]);
      source.setRgba(x, 1, c[0], c[1], c[2], 255 - c[3]);
    }
    byte[] sourceBefore = source.bytes();
    Bitmap destination = new Bitmap(width + 3, 4, 4 * (width + 3) + 12);
    destination.fill(UNTOUCHED);
    method.call.call(source, destination);

    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < width; ++x) {
        int[] c = table[x];
        int alpha = y == 0 ? c[3] : 255 - c[3];
        expect(method.name + " of " + rgba(c[0], c[1], c[2], alpha) + " at row " + y,
            rgba(c[4], c[5], c[6], alpha), Arrays.toString(destination.rgba(x, y)));
      }
    }
    expectPaddingUntouched(method.name, destination, width, 2);
    expect(method.name + " left its source as it was", true,
        Arrays.equals(sourceBefore, source.bytes()));
  }

  private static Bitmap filledSource(int width, int height, int rowBytes) {
    Bitmap source = new Bitmap(width, height, rowBytes);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) source.setRgba(x, y, 30 * x, 40 * y, 200, 255);
    }
    return source;
  }

  /** Every byte outside the top-left width x height pixels still holds UNTOUCHED. */
  private static void expectPaddingUntouched(String what, Bitmap bitmap, int width, int height) {
    byte[] bytes = bitmap.bytes();
    int stride = bitmap.getRowBytes();
    for (int i = 0; i < bytes.length; ++i) {
      boolean walked = i / stride < height && i % stride < 4 * width;
      if (!walked && bytes[i] != UNTOUCHED) {
        fail(what + ": byte " + (i % stride) + " of row " + (i / stride)
            + " is outside the walk but was written");
        return;
      }
    }
  }

  private static void expectUnchanged(String what, byte[] before, Bitmap bitmap) {
    if (!Arrays.equals(before, bitmap.bytes())) fail(what + ": the destination was written");
  }

  private static void expectLocks(String what, Bitmap bitmap, int getInfos, int locks) {
    expect(what + ": getInfo calls", getInfos, bitmap.getInfoCount());
    expect(what + ": locks", locks, bitmap.lockCount());
    expect(what + ": unlocks", locks, bitmap.unlockCount());
    expectBalanced(what, bitmap);
  }

  private static void expectBalanced(String what, Bitmap... bitmaps) {
    for (Bitmap bitmap : bitmaps) {
      expect(what + ": locks still held", 0, bitmap.locksHeld());
      expect(what + ": unlocks without a lock", 0, bitmap.unbalancedUnlocks());
    }
  }

  private static void expectLog(String what, String... expected) {
    String[] lines = HostLog.lines();
    if (!Arrays.equals(expected, lines)) {
      fail(what + ": log\n      expected " + String.join(" | ", expected)
          + "\n      got      " + String.join(" | ", lines));
    }
  }

  private static void expect(String what, Object expected, Object actual) {
    if (!expected.equals(actual)) fail(what + ": expected " + expected + ", got " + actual);
  }

  private static String rgba(int r, int g, int b, int a) {
    return Arrays.toString(new int[] {r, g, b, a});
  }

  private static void fail(String message) {
    if (++failuresInCase <= REPORTED_PER_CASE) failures.add(currentCase + ": " + message);
  }

  private JavaBindingTest() {}
}
