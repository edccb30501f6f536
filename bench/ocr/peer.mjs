// The benchmark's peer: @gutenye/ocr-node on onnxruntime-node with the same
// model files as ours. Reads one picture path per line on stdin and writes
// one JSON line per picture: {"lines": [text, ...]}. Writes "ready" first.
//   node peer.mjs <peer folder> <det.onnx> <rec.onnx> <dict.txt>
import { createRequire } from 'node:module'
import path from 'node:path'
import readline from 'node:readline'
import { pathToFileURL } from 'node:url'

const [peerDir, detectionPath, recognitionPath, dictionaryPath] = process.argv.slice(2)
const require = createRequire(path.join(peerDir, 'package.json'))
const { default: Ocr } = await import(pathToFileURL(require.resolve('@gutenye/ocr-node')).href)
const ocr = await Ocr.create({ models: { detectionPath, recognitionPath, dictionaryPath } })
process.stdout.write('ready\n')

const input = readline.createInterface({ input: process.stdin })
for await (const line of input) {
  if (!line) continue
  const found = await ocr.detect(line)
  process.stdout.write(JSON.stringify({ lines: found.map((l) => l.text) }) + '\n')
}
