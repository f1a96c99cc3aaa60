// Entry of Foliate's vendor/fflate.js: the one function the MOBI reader uses.
export { unzlibSync } from '@FFLATE@'
