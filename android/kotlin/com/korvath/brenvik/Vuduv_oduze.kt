package com.korvath.brenvik

import android.graphics.Bitmap

/**
 * The native methods of libbrenvik.so, for an app written in Kotlin: copy this
 * file into the app as src/main/java/com/korvath/brenvik/Vuduv_oduze.kt
 * (instead of Vuduv_oduze.java, never beside it). It compiles to the same
 * class as the Java file, so the library's exports bind to it in the same way;
 * see Vuduv_oduze.java for what the methods do.
 */
class Vuduv_oduze {
    external fun convertirGrises(source: Bitmap, destination: Bitmap)

    external fun convertirSepia(source: Bitmap, destination: Bitmap)

    external fun convertirMarco(source: Bitmap, destination: Bitmap)

    companion object {
        init {
            System.loadLibrary("brenvik")
        }
    }
}
