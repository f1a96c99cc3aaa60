// Entry of Foliate's vendor/zip.js: the reader classes of zip.js with its own deflate streams, no web workers.
import { configure } from '@ZIPJS@/core/configuration.js'
import { CompressionStreamZlib, DecompressionStreamZlib } from '@ZIPJS@/core/streams/zlib-js/zlib-streams.min.js'

configure({ useWebWorkers: false, CompressionStreamZlib, DecompressionStreamZlib })

export { configure } from '@ZIPJS@/core/configuration.js'
export { ZipReader } from '@ZIPJS@/core/zip-reader.js'
export { BlobReader, TextWriter, BlobWriter } from '@ZIPJS@/core/io.js'
