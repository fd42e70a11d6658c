package android.graphics;

import java.nio.ByteBuffer;

/**
 * Host stand-in for the platform's Bitmap: an RGBA_8888 picture whose pixels
 * live in native memory, rows {@code rowBytes} apart.
 *
 * <p>The host bitmap service (libjnigraphics.so) reads the description and
 * the pixel buffer from the fields below through JNI and writes the lock
 * counters back; their names and types are its contract with this class.
 * Tests script failures with {@link #failGetInfo} and {@link #failLock}.
 */
public final class Bitmap {
  /** Format codes as the bitmap service reports them. */
  public static final int FORMAT_RGBA_8888 = 1;
  public static final int FORMAT_RGB_565 = 4;

  // Description, as AndroidBitmap_getInfo reports it.
  private final int width;
  private final int height;
  private final int rowBytes;
  private int format = FORMAT_RGBA_8888;
  private int flags;
  private final ByteBuffer pixels;

  // Scripted answers: a negative value makes that call fail with it.
  private int getInfoResult;
  private int lockResult;

  // Written by the service. lockCount counts successful locks only; an
  // unlock while no lock is held is unbalanced (on a device it drops a
  // reference that was never taken).
  private int getInfoCount;
  private int lockCount;
  private int unlockCount;
  private int locksHeld;
  private int unbalancedUnlocks;

  /** A bitmap with rows exactly {@code 4 x width} bytes apart. */
  public Bitmap(int width, int height) {
    this(width, height, 4 * width);
  }

  /** A bitmap whose rows are {@code rowBytes} apart, at least {@code 4 x width}. */
  public Bitmap(int width, int height, int rowBytes) {
    if (width < 0 || height < 0 || rowBytes < 4 * width) {
      throw new IllegalArgumentException(
          "bitmap " + width + "x" + height + " with row stride " + rowBytes);
    }
    this.width = width;
    this.height = height;
    this.rowBytes = rowBytes;
    this.pixels = ByteBuffer.allocateDirect(Math.multiplyExact(rowBytes, height));
  }

  public int getWidth() {
    return width;
  }

  public int getHeight() {
    return height;
  }

  public int getRowBytes() {
    return rowBytes;
  }

  /** Changes the reported format code; the pixels stay as they are. */
  public void setFormat(int format) {
    this.format = format;
  }

  public void setFlags(int flags) {
    this.flags = flags;
  }

  /** Makes every following getInfo call fail with {@code code} (negative). */
  public void failGetInfo(int code) {
    getInfoResult = requireFailure(code);
  }

  /** Makes every following lock call fail with {@code code} (negative). */
  public void failLock(int code) {
    lockResult = requireFailure(code);
  }

  public int getInfoCount() {
    return getInfoCount;
  }

  public int lockCount() {
    return lockCount;
  }

  public int unlockCount() {
    return unlockCount;
  }

  public int locksHeld() {
    return locksHeld;
  }

  public int unbalancedUnlocks() {
    return unbalancedUnlocks;
  }

  /** Sets the four bytes of pixel (x, y), in memory order red, green, blue, alpha. */
  public void setRgba(int x, int y, int r, int g, int b, int a) {
    int at = offset(x, y);
    pixels.put(at, (byte) r).put(at + 1, (byte) g).put(at + 2, (byte) b).put(at + 3, (byte) a);
  }

  /** The four bytes of pixel (x, y) as unsigned values: red, green, blue, alpha. */
  public int[] rgba(int x, int y) {
    int at = offset(x, y);
    int[] rgba = new int[4];
    for (int i = 0; i < 4; ++i) rgba[i] = pixels.get(at + i) & 0xff;
    return rgba;
  }

  /** Sets every byte of the buffer, row padding included. */
  public void fill(byte value) {
    for (int i = 0; i < pixels.capacity(); ++i) pixels.put(i, value);
  }

  /** A copy of the whole buffer, row padding included. */
  public byte[] bytes() {
    byte[] copy = new byte[pixels.capacity()];
    pixels.get(0, copy);
    return copy;
  }

  private int offset(int x, int y) {
    if (x < 0 || x >= width || y < 0 || y >= height) {
      throw new IndexOutOfBoundsException("pixel (" + x + ", " + y + ") of " + this);
    }
    return y * rowBytes + 4 * x;
  }

  private static int requireFailure(int code) {
    if (code >= 0) throw new IllegalArgumentException("a failure code is negative: " + code);
    return code;
  }

  @Override
  public String toString() {
    return "Bitmap " + width + "x" + height + " stride " + rowBytes + " format " + format
        + " flags " + flags;
  }
}
